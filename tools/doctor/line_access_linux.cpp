// SPDX-License-Identifier: MIT
#include "tools/doctor/line_access_linux.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/doctor/linux_files.h"
#include "tools/doctor/text.h"

namespace {

// The fields of a line of etc/passwd or etc/group, split in place at the colons.
struct Fields {
    char* field[8];
    std::size_t count;
};

Fields split_fields(char* line)
{
    Fields fields{};
    fields.field[fields.count++] = line;
    for (char* p = line; *p != '\0' && fields.count < 8; ++p) {
        if (*p == ':') {
            *p = '\0';
            fields.field[fields.count++] = p + 1;
        }
    }
    return fields;
}

bool number_field(const char* text, std::uint32_t* value)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || number > 0xFFFFFFFFul) {
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

// A line of etc/passwd or etc/group: a copy split at its colons, and its third field, the
// user's or the group's ID.
struct Entry {
    char line[8192];
    Fields fields;
    std::uint32_t id;
};

// False when the line has no number as its third field.
bool read_entry(const char* text, Entry& entry)
{
    std::snprintf(entry.line, sizeof entry.line, "%s", text);
    entry.fields = split_fields(entry.line);
    return entry.fields.count >= 3 && number_field(entry.fields.field[2], &entry.id);
}

// Looks up the line of etc/passwd or etc/group whose third field is id.
struct IdSearch {
    std::uint32_t id;
    char name[64];
    std::uint32_t primary_group;  // passwd only
    bool found;
};

bool match_id(const char* text, void* context)
{
    auto* search = static_cast<IdSearch*>(context);
    Entry entry{};
    if (!read_entry(text, entry) || entry.id != search->id) {
        return true;
    }
    const Fields& fields = entry.fields;
    std::snprintf(search->name, sizeof search->name, "%s", fields.field[0]);
    std::uint32_t group = 0;
    search->primary_group = fields.count >= 4 && number_field(fields.field[3], &group) ? group : 0xFFFFFFFFu;
    search->found = true;
    return false;
}

IdSearch find_id(const char* etc, const char* file, std::uint32_t id)
{
    char path[512];
    IdSearch search{id, "", 0xFFFFFFFFu, false};
    if (format_path(path, sizeof path, "%s/%s", etc, file)) {
        for_each_line(path, match_id, &search);
    }
    return search;
}

// The name etc/<file> gives id, or the number after unknown_prefix when it names none.
void name_of_id(const char* etc, const char* file, std::uint32_t id, const char* unknown_prefix, char* out,
                std::size_t capacity)
{
    const IdSearch found = find_id(etc, file, id);
    if (found.found) {
        std::snprintf(out, capacity, "%s", found.name);
    } else {
        std::snprintf(out, capacity, "%s%lu", unknown_prefix, static_cast<unsigned long>(id));
    }
}

// Whether etc/group lists user among the members of group gid.
struct MemberSearch {
    std::uint32_t gid;
    const char* user;
    bool listed;
};

bool match_member(const char* text, void* context)
{
    auto* search = static_cast<MemberSearch*>(context);
    Entry entry{};
    if (!read_entry(text, entry) || entry.fields.count < 4 || entry.id != search->gid) {
        return true;
    }
    char* members = entry.fields.field[3];
    for (char* member = std::strtok(members, ","); member != nullptr; member = std::strtok(nullptr, ",")) {
        if (std::strcmp(member, search->user) == 0) {
            search->listed = true;
            return false;
        }
    }
    return true;
}

// Whether the user database makes user a member of gid: as its primary group in etc/passwd
// or as a member listed in etc/group. A session started before it was made so lacks the group.
bool database_lists(const char* etc, std::uint32_t gid, const char* user, std::uint32_t uid)
{
    if (find_id(etc, "passwd", uid).primary_group == gid) {
        return true;
    }
    char path[512];
    MemberSearch search{gid, user, false};
    if (format_path(path, sizeof path, "%s/group", etc)) {
        for_each_line(path, match_member, &search);
    }
    return search.listed;
}

bool session_holds(const SessionIdentity& session, std::uint32_t gid)
{
    for (std::size_t i = 0; i < session.group_count; ++i) {
        if (session.groups[i] == gid) {
            return true;
        }
    }
    return false;
}

// "crw-rw----"
void mode_text(mode_t mode, char out[11])
{
    out[0] = S_ISCHR(mode) ? 'c' : (S_ISBLK(mode) ? 'b' : (S_ISDIR(mode) ? 'd' : (S_ISLNK(mode) ? 'l' : '-')));
    const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        out[1 + i] = (mode & (1u << (8 - i))) != 0 ? letters[i] : '-';
    }
    out[10] = '\0';
}

constexpr mode_t read_write_owner = S_IRUSR | S_IWUSR;
constexpr mode_t read_write_group = S_IRGRP | S_IWGRP;
constexpr mode_t read_write_others = S_IROTH | S_IWOTH;

}  // namespace

SessionIdentity this_session()
{
    SessionIdentity session{};
    session.uid = static_cast<std::uint32_t>(geteuid());
    session.groups[0] = static_cast<std::uint32_t>(getegid());
    gid_t groups[255];
    const int count = getgroups(static_cast<int>(sizeof groups / sizeof groups[0]), groups);
    session.group_count = 1;
    for (int i = 0; i < count; ++i) {
        session.groups[session.group_count++] = static_cast<std::uint32_t>(groups[i]);
    }
    return session;
}

void user_name(const char* etc, std::uint32_t uid, char* out, std::size_t capacity)
{
    name_of_id(etc, "passwd", uid, "uid ", out, capacity);
}

void group_name(const char* etc, std::uint32_t gid, char* out, std::size_t capacity)
{
    name_of_id(etc, "group", gid, "", out, capacity);
}

AccessFinding judge_access(const char* etc, const SessionIdentity& session, const struct stat& node,
                           const char* line_path)
{
    AccessFinding finding{};
    char user[64];
    char owner[64];
    char group[64];
    char mode[11];
    user_name(etc, session.uid, user, sizeof user);
    user_name(etc, static_cast<std::uint32_t>(node.st_uid), owner, sizeof owner);
    group_name(etc, static_cast<std::uint32_t>(node.st_gid), group, sizeof group);
    mode_text(node.st_mode, mode);
    char facts[192] = "";
    append_text(facts, sizeof facts, "%s %s %s", mode, owner, group);
    append_text(finding.shown, sizeof finding.shown, "%s; ", facts);

    const auto gid = static_cast<std::uint32_t>(node.st_gid);
    // The kernel looks at the owner's bits for the owner, the group's for a member, the
    // others' for everyone else; root opens any line.
    if (session.uid == 0) {
        finding.may_open = true;
        append_text(finding.shown, sizeof finding.shown, "you are root and may open it");
        return finding;
    }
    mode_t needed = read_write_others;
    const char* as = "as anyone may";
    if (static_cast<std::uint32_t>(node.st_uid) == session.uid) {
        needed = read_write_owner;
        as = "as its owner";
    } else if (session_holds(session, gid)) {
        needed = read_write_group;
        as = "as a member of its group";
    }
    finding.may_open = (node.st_mode & needed) == needed;
    if (finding.may_open) {
        append_text(finding.shown, sizeof finding.shown, "you (%s) may open it, %s", user, as);
        return finding;
    }
    append_text(finding.shown, sizeof finding.shown, "you (%s) may not open it", user);
    append_text(finding.cause, sizeof finding.cause, "you (%s) may not open %s (%s): ", user, line_path, facts);
    if (needed == read_write_owner) {
        append_text(finding.cause, sizeof finding.cause, "its mode keeps even its owner out");
    } else if ((node.st_mode & read_write_group) != read_write_group) {
        append_text(finding.cause, sizeof finding.cause,
                    "no group may either; run as root, or have the line given to a group such as dialout");
    } else if (database_lists(etc, gid, user, session.uid)) {
        append_text(finding.cause, sizeof finding.cause,
                    "%s/group lists you in %s, but this session was started before that: log in again", etc, group);
    } else {
        append_text(finding.cause, sizeof finding.cause,
                    "join the group %s (sudo usermod -aG %s %s), then log in again", group, group, user);
    }
    return finding;
}
