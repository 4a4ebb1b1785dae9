# SPDX-License-Identifier: MIT
"""The run's own copy of the source tree, build/mutation/tree: mutants are written and built
there, never in the working tree, so that no mutant can be left behind in it whatever becomes
of a run, and a developer may go on editing while a run takes its hours. Each run first brings
the copy up to date with the working tree as it stands: a file whose content differs is
written again (the others keep their times, so that builds stay incremental), a file that is
gone is removed. A mutant that a killed run left in the copy is put back that way too."""

import hashlib
import os
import shutil
import subprocess
from pathlib import Path


def is_checkout(repo):
    """Whether repo is the top of a git checkout (a copy of the tree lies inside one, ignored)."""
    try:
        top = subprocess.run(["git", "-C", repo, "rev-parse", "--show-toplevel"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return False
    return os.path.realpath(top) == os.path.realpath(repo)


def source_files(repo):
    """The files of the tree as git sees them (tracked, and new ones it does not ignore), or
    every file outside build/ and .git/ where there is no git."""
    if is_checkout(repo):
        listed = subprocess.run(["git", "-C", repo, "ls-files", "-z", "-co", "--exclude-standard"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        names = [name.decode() for name in listed.split(b"\0") if name]
    else:
        names = []
        for directory, subdirectories, files in os.walk(repo):
            subdirectories[:] = [d for d in subdirectories if os.path.join(directory, d) not in
                                 (os.path.join(repo, "build"), os.path.join(repo, ".git"))]
            names += [os.path.relpath(os.path.join(directory, f), repo) for f in files]
    return sorted(name for name in names if os.path.isfile(os.path.join(repo, name)))


def fingerprint(repo, leave_out=()):
    """A digest of every source file, so that verdicts are kept only for the very same tree."""
    digest = hashlib.sha256()
    for name in source_files(repo):
        if name not in leave_out:
            digest.update(name.encode() + b"\0" + Path(repo, name).read_bytes())
    return digest.hexdigest()


def write_atomically(path, data, mode_from=None):
    temporary = str(path) + ".mutation-tmp"
    Path(temporary).write_bytes(data)
    if mode_from is not None:
        shutil.copymode(mode_from, temporary)
    elif os.path.exists(path):
        shutil.copymode(path, temporary)
    os.replace(temporary, path)


def sync(repo, tree, build):
    """Brings the copy in `tree` up to date with the working tree in `repo`; the copy's build/
    is the working tree's own (the USB stage keeps its kernel there)."""
    wanted = set(source_files(repo))
    for name in sorted(wanted):
        source, copy = os.path.join(repo, name), os.path.join(tree, name)
        data = Path(source).read_bytes()
        if not os.path.isfile(copy) or Path(copy).read_bytes() != data:
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            write_atomically(copy, data, mode_from=source)
    for directory, _, files in os.walk(tree, topdown=False):  # not into the build/ link
        for name in files:
            path = os.path.join(directory, name)
            if os.path.relpath(path, tree) not in wanted:
                os.remove(path)
        if directory != tree and not os.listdir(directory):
            os.rmdir(directory)
    link = os.path.join(tree, "build")
    if not os.path.islink(link):
        os.symlink(build, link)
