# SPDX-License-Identifier: MIT
"""The mutants of a C++ source file: small changes of its code, each of which a test should notice.

A file is read as code only: comments, string and character literals, preprocessor lines and
static_assert declarations are passed over. The operators, in the order they are listed:
  relational  < <= > >= == != : the boundary moved (< to <=, > to >=) or the test turned (== to !=)
  logical     && to ||, || to &&, and a unary ! dropped
  arithmetic  + - * / % and the bit operators & | ^ << >> exchanged, += -= &= |= exchanged,
              ++ and -- exchanged, a ~ dropped
  constant    an integer literal changed: 0 to 1, 1 to 0, any other n to n + 1
  boolean     true and false exchanged, and the value of every other return of a bool function
              negated
  call        a statement that is nothing but a function call deleted
Binary operators are recognised by the blanks around them, as the project writes them
(a < b, Type* name, *pointer, std::array<T, 4>), so that templates, pointers and references
are never taken for operators.
"""

import re
from dataclasses import dataclass, field

OPERATORS = ("relational", "logical", "arithmetic", "constant", "boolean", "call")

# Longest first, so that <<= is one token and not < followed by <=.
_PUNCTUATORS = sorted(["<<=", ">>=", "->*", "...", "<=", ">=", "==", "!=", "&&", "||", "++", "--", "+=", "-=",
                       "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", "->", "::", "<", ">", "+", "-", "*", "/",
                       "%", "&", "|", "^", "!", "~", "=", "?", ":", ",", ";", "(", ")", "[", "]", "{", "}", ".",
                       "#"], key=len, reverse=True)

_RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
_LOGICAL = {"&&": "||", "||": "&&"}
_ARITHMETIC = {"+": "-", "-": "+", "*": "/", "/": "*", "%": "*", "&": "|", "|": "&", "^": "&", "<<": ">>",
               ">>": "<<"}
_COMPOUND = {"+=": "-=", "-=": "+=", "&=": "|=", "|=": "&=", "*=": "/=", "/=": "*=", "<<=": ">>=", ">>=": "<<="}
_STEP = {"++": "--", "--": "++"}

_KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype", "case", "default", "do",
             "else", "goto", "break", "continue", "new", "delete", "throw", "try", "catch", "static_assert",
             "namespace", "struct", "class", "enum", "union", "template", "typename", "using", "operator"}
_SPECIFIERS = {"static", "inline", "constexpr", "consteval", "extern", "virtual", "explicit", "friend"}
_STRING_PREFIXES = {"L", "u", "U", "u8", "R", "LR", "uR", "UR", "u8R"}
_INTEGER = re.compile(r"^(0[xX][0-9a-fA-F']+|0[bB][01']+|[0-9][0-9']*)([uUlLzZ]*)$")


@dataclass
class Token:
    kind: str  # "id", "number" or "punct"
    text: str
    start: int
    end: int


@dataclass
class Mutant:
    file: str
    line: int
    operator: str
    start: int  # the span of the original text that the replacement takes the place of
    end: int
    replacement: str
    shown: str  # the mutated code as a reader sees it, for the report and the equivalents
    changed_lines: tuple = field(default=(0, 0))  # first and last line the mutant touches
    original: str = ""  # the code of the same lines as written, blanks collapsed
    function: str = None  # the function whose body holds the mutant (a lambda's: the one around it)
    previous: str = ""  # the line of code before the mutant's lines, and the one after them (neighbours())
    next: str = ""

    def apply(self, source):
        return source[:self.start] + self.replacement + source[self.end:]

    @property
    def id(self):
        """The mutant among all of its tree's: its place in its file and what it puts there."""
        return f"{self.file}:{self.start}:{self.end}:{self.operator}:{self.replacement}"

    @property
    def site(self):
        """Where a reader finds it: file, line and function."""
        return f"{self.file}:{self.line}" + (f" ({self.function})" if self.function else "")

    def __str__(self):
        return f"{self.site}: {self.operator}: {self.original} => {self.shown}"


def squeezed(text):
    """Code with its blanks left out, so that a change of layout alone does not tell two texts apart."""
    return re.sub(r"\s+", "", text)


def code_only(source):
    """The source with every comment, string and character literal, preprocessor line and
    static_assert blanked out (line breaks kept), so that positions stay those of the source."""
    out = list(source)
    n = len(source)

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    def literal_end(i, quote):
        k = i + 1
        while k < n and source[k] != quote and source[k] != "\n":
            k += 2 if source[k] == "\\" else 1
        return min(k + 1, n)

    i = 0
    line_start = True
    while i < n:
        c = source[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if line_start and c == "#":
            k = i
            while k < n:
                end = source.find("\n", k)
                end = n if end < 0 else end
                if end > k and source[end - 1] == "\\":
                    k = end + 1
                    continue
                k = end
                break
            blank(i, k)
            i = k
            continue
        line_start = False
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c.isdigit():
            # A number with its digit separators (5'000'000) and suffixes.
            k = i + 1
            while k < n and (source[k].isalnum() or source[k] in "._" or
                             (source[k] == "'" and k + 1 < n and source[k + 1].isalnum())):
                k += 1
            i = k
        elif c.isalpha() or c == "_":
            k = i + 1
            while k < n and (source[k].isalnum() or source[k] == "_"):
                k += 1
            word = source[i:k]
            if k < n and source[k] in "\"'" and word in _STRING_PREFIXES:
                if "R" in word and source[k] == '"':
                    delimiter = source[k + 1:source.find("(", k)]
                    end = source.find(")" + delimiter + '"', k)
                    end = n if end < 0 else end + len(delimiter) + 2
                else:
                    end = literal_end(k, source[k])
                blank(i, end)
                i = end
            else:
                i = k
        elif c in "\"'":
            end = literal_end(i, c)
            blank(i, end)
            i = end
        else:
            i += 1
    text = "".join(out)
    # static_assert declarations are checks made while compiling, not behaviour.
    for found in re.finditer(r"\bstatic_assert\b", text):
        depth, k = 0, found.end()
        while k < n:
            if text[k] == "(":
                depth += 1
            elif text[k] == ")":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        blank(found.start(), min(k + 1, n))
        text = "".join(out)
    return text


def tokens(code):
    found = []
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c.isspace():
            i += 1
        elif c.isdigit():
            k = i + 1
            while k < n and (code[k].isalnum() or code[k] in "._" or
                             (code[k] == "'" and k + 1 < n and code[k + 1].isalnum())):
                k += 1
            found.append(Token("number", code[i:k], i, k))
            i = k
        elif c.isalpha() or c == "_":
            k = i + 1
            while k < n and (code[k].isalnum() or code[k] == "_"):
                k += 1
            found.append(Token("id", code[i:k], i, k))
            i = k
        else:
            for p in _PUNCTUATORS:
                if code.startswith(p, i):
                    found.append(Token("punct", p, i, i + len(p)))
                    i += len(p)
                    break
            else:
                i += 1  # a character of no interest here
    return found


def _binary(source, token):
    """Whether the token stands between blanks, as the project writes a binary operator."""
    return 0 < token.start and token.end < len(source) and source[token.start - 1] in " \t\n" and \
        source[token.end] in " \t\n"


def changed_integer(text):
    """An integer literal changed: 0 to 1, 1 to 0, any other n to n + 1, in the literal's own
    base, digit separators and suffix; None for anything but an integer literal."""
    match = _INTEGER.match(text)
    if not match:
        return None
    digits, suffix = match.group(1), match.group(2)
    plain = digits.replace("'", "")
    if plain[:2] in ("0x", "0X"):
        value, base = int(plain[2:], 16), 16
    elif plain[:2] in ("0b", "0B"):
        value, base = int(plain[2:], 2), 2
    elif len(plain) > 1 and plain.startswith("0"):
        value, base = int(plain, 8), 8
    else:
        value, base = int(plain), 10
    new = 1 if value == 0 else 0 if value == 1 else value + 1
    if base == 16:
        width = len(plain) - 2
        body = format(new, f"0{width}X" if plain[2:].upper() == plain[2:] else f"0{width}x")
        return plain[:2] + body + suffix
    if base == 2:
        return plain[:2] + format(new, f"0{len(plain) - 2}b") + suffix
    if base == 8:
        return "0" + format(new, "o") + suffix
    body = str(new)
    if "'" in digits:
        body = f"{new:,}".replace(",", "'")
    return body + suffix


def _matching(toks, i):
    """Index of the bracket that closes the one at toks[i]."""
    opening = toks[i].text
    closing = {"(": ")", "[": "]", "{": "}"}[opening]
    depth = 0
    for k in range(i, len(toks)):
        if toks[k].text == opening:
            depth += 1
        elif toks[k].text == closing:
            depth -= 1
            if depth == 0:
                return k
    return len(toks) - 1


def _opening(toks, i):
    """Index of the bracket that opens the one closing at toks[i]."""
    closing = toks[i].text
    opening = {")": "(", "]": "[", "}": "{"}[closing]
    depth = 0
    for k in range(i, -1, -1):
        if toks[k].text == closing:
            depth += 1
        elif toks[k].text == opening:
            depth -= 1
            if depth == 0:
                return k
    return 0


def _declaration_start(toks, i):
    """Index of the first token of the declaration that toks[i] belongs to."""
    k = i
    while k > 0 and toks[k - 1].text not in (";", "{", "}"):
        k -= 1
    return k


def _brace_kind(toks, i):
    """What the brace at toks[i] opens: "function" or "bool function", "lambda", "block"
    (the body of a statement), "scope" (namespace, class, enum) or "init" (a braced value)."""
    k = i - 1
    while k >= 0 and toks[k].text in ("const", "noexcept", "override", "final", "mutable"):
        k -= 1
    if k < 0:
        return "scope"
    before = toks[k]
    if before.text in ("else", "do", "try"):
        return "block"
    if before.text == ")":
        opening = _opening(toks, k)
        name = toks[opening - 1] if opening > 0 else None
        if name is None:
            return "block"
        if name.text in ("if", "while", "for", "switch", "catch"):
            return "block"
        if name.text == "]":
            return "lambda"
        if name.kind == "id":
            start = _declaration_start(toks, opening - 1)
            if toks[start].text == "template" and start + 1 < opening - 1 and toks[start + 1].text == "<":
                depth = 0
                for start in range(start + 1, opening - 1):
                    depth += {"<": 1, ">": -1}.get(toks[start].text, 0)
                    if depth == 0:
                        break
                start += 1
            words = [t.text for t in toks[start:opening - 1] if t.text not in _SPECIFIERS]
            if not words or words[-1] in ("=", "return", "(", ","):
                return "init"
            return "bool function" if words == ["bool"] else "function"
        return "block"
    start = _declaration_start(toks, k)
    words = {t.text for t in toks[start:i]}
    if words & {"namespace", "struct", "class", "enum", "union", "extern"} and "=" not in words:
        return "scope"
    return "init"


def _lines(source, start, end, replacement):
    """The lines that a change of source[start:end] touches, as written and as mutated, blanks
    collapsed."""
    first = source.rfind("\n", 0, start) + 1
    last = source.find("\n", end)
    last = len(source) if last < 0 else last
    mutated = source[first:start] + replacement + source[end:last]
    return " ".join(source[first:last].split()), " ".join(mutated.split())


def function_bodies(code):
    """The bodies of the functions defined in the code (code_only's text): [(start, end, name)],
    from the offset of the body's { to that of its }, the name with its qualifiers (a::b).
    A lambda's body is no function of its own: it is part of the body around it."""
    toks = tokens(code)
    bodies = []
    for k, t in enumerate(toks):
        if t.text != "{" or _brace_kind(toks, k) not in ("function", "bool function"):
            continue
        b = k - 1
        while toks[b].text != ")":
            b -= 1
        n = _opening(toks, b) - 1
        while n >= 2 and toks[n - 1].text == "::" and toks[n - 2].kind == "id":
            n -= 2
        name = "".join(tok.text for tok in toks[n:_opening(toks, b)])
        bodies.append((t.start, toks[_matching(toks, k)].end, name))
    return bodies


def neighbours(source_lines, code_lines, first, last):
    """The lines of code next to lines first..last (numbered from 1), as written, blanks
    collapsed: the one before them and the one after them, "" where there is none. A line with
    no code (code_only's text), or nothing but braces, brackets and semicolons, tells no place
    from another and is passed over."""
    def near(k, step):
        while 0 <= k < len(code_lines) and not code_lines[k].strip(" \t\r{}();"):
            k += step
        return " ".join(source_lines[k].split()) if 0 <= k < len(code_lines) else ""
    return near(first - 2, -1), near(last, 1)


def enclosing_function(bodies, offset):
    """The name of the innermost of function_bodies() that holds the offset, or None."""
    inside = [(start, name) for start, end, name in bodies if start <= offset < end]
    return max(inside)[1] if inside else None


def mutants(path, source):
    """Every mutant of the file's source, in the order of their place in it."""
    code = code_only(source)
    toks = tokens(code)
    bodies = function_bodies(code)
    source_lines, code_lines = source.split("\n"), code.split("\n")
    found = []

    def line_of(offset):
        return source.count("\n", 0, offset) + 1

    def add(operator, start, end, replacement, shown=None):
        original, mutated = _lines(source, start, end, replacement)
        first, last = line_of(start), line_of(end)
        found.append(Mutant(path, first, operator, start, end, replacement, shown if shown is not None else mutated,
                            (first, last), original, enclosing_function(bodies, start),
                            *neighbours(source_lines, code_lines, first, last)))

    # Where statements stand: the kind of the innermost brace around each token, and of the
    # innermost function or lambda body.
    contexts, owners = [], []
    stack = []
    for k, t in enumerate(toks):
        if t.text == "{":
            stack.append(_brace_kind(toks, k))
        contexts.append(stack[-1] if stack else "scope")
        owners.append(next((kind for kind in reversed(stack) if kind in ("function", "bool function", "lambda")),
                           None))
        if t.text == "}" and stack:
            stack.pop()

    for k, t in enumerate(toks):
        text = t.text
        if t.kind == "punct":
            if text in _RELATIONAL and _binary(source, t):
                add("relational", t.start, t.end, _RELATIONAL[text])
            elif text in _LOGICAL and _binary(source, t):
                add("logical", t.start, t.end, _LOGICAL[text])
            elif text == "!" and k + 1 < len(toks) and toks[k + 1].start == t.end:
                add("logical", t.start, t.end, "")
            elif text in _ARITHMETIC and _binary(source, t):
                add("arithmetic", t.start, t.end, _ARITHMETIC[text])
            elif text in _COMPOUND and _binary(source, t):
                add("arithmetic", t.start, t.end, _COMPOUND[text])
            elif text in _STEP:
                add("arithmetic", t.start, t.end, _STEP[text])
            elif text == "~" and k + 1 < len(toks) and toks[k + 1].start == t.end:
                add("arithmetic", t.start, t.end, "")
        elif t.kind == "number":
            changed = changed_integer(text)
            if changed is not None:
                add("constant", t.start, t.end, changed)
        elif text in ("true", "false"):
            add("boolean", t.start, t.end, "false" if text == "true" else "true")

    # Returns of bool functions, and statements that are a call alone.
    for k in _statement_starts(toks, contexts):
        end = k
        while end < len(toks) and toks[end].text != ";":
            if toks[end].text in ("(", "[", "{"):
                end = _matching(toks, end)
            end += 1
        if end >= len(toks):
            continue
        statement = toks[k:end]
        if statement and statement[0].text == "return" and owners[k] == "bool function" and len(statement) > 1 and \
                not (len(statement) == 2 and statement[1].text in ("true", "false")):
            first, last = statement[1], statement[-1]
            add("boolean", first.start, last.end, "!(" + source[first.start:last.end] + ")")
        elif _is_call(statement):
            start, stop = toks[k].start, toks[end].end
            add("call", start, stop, "", "deleted: " + " ".join(source[start:stop].split()))
    found.sort(key=lambda m: (m.start, OPERATORS.index(m.operator), m.end))
    return found


def _statement_starts(toks, contexts):
    """Indexes of the tokens that begin a statement in a function or lambda body, labels
    (case x:, default:) passed over."""
    statement_context = ("function", "bool function", "lambda", "block")
    starts = []
    for k, t in enumerate(toks):
        if contexts[k] not in statement_context or (k > 0 and toks[k - 1].text not in (";", "{", "}")):
            continue
        while k < len(toks) and toks[k].text in ("case", "default"):
            while k < len(toks) and toks[k].text != ":":
                k += 1
            k += 1
        if k < len(toks):
            starts.append(k)
    return starts


def _is_call(statement):
    """Whether the tokens of a statement (without its ;) are one function call: an optional
    (void), a name (a::b, a.b, a->b), and its parenthesised arguments."""
    k = 0
    if len(statement) > 3 and [t.text for t in statement[:3]] == ["(", "void", ")"]:
        k = 3
    if k >= len(statement) or statement[k].kind != "id" or statement[k].text in _KEYWORDS:
        return False
    k += 1
    while k + 1 < len(statement) and statement[k].text in ("::", ".", "->") and statement[k + 1].kind == "id":
        k += 2
    if k >= len(statement) or statement[k].text != "(":
        return False
    return _matching(statement, k) == len(statement) - 1
