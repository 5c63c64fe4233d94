// Everything that judges a name: which names a listing may hold, under which key two
// names are one, and which names Windows cannot make. Under the Windows rules each
// rule reads the name as the ANSI code page's characters (ansiCodePage), never byte
// by byte: a trail byte is never a separator, a forbidden character or a letter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "container/format.h"
#include "platform/filesystem.h"

namespace kelx {

// Why `name` cannot be stored in a record or made as a path component under the target
// folder, in plain words ("a backslash in the name", "name longer than 48 bytes (61)");
// empty where it can. Refused everywhere: an empty name, "." and "..", more than 48
// bytes, a separator of either platform, a zero byte (which would end the name early,
// or make the record an end record). Under the Windows rules also whatever Windows
// would change or reinterpret: ":" (a stream or a drive), < > " | ? *, a control
// character, a trailing dot or space (dropped), and a device name (CON, COM1, ...)
// with or without an extension; these reasons name the entry.
std::string nameProblem(std::string_view name, NameRules rules);

// The part of nameProblem that holds on every platform: the empty name, "." and
// "..", more than 48 bytes, a slash and a zero byte. A record with such a name is
// unusable anywhere. A name only some platform cannot make leaves the container
// whole, and is refused only where its entry is to be made: a backslash, which no
// platform makes (Windows takes it for a separator) though a container packed under
// a double-byte code page holds one as the second byte of 表 (95 5C), and under the
// Windows rules what Windows alone refuses.
std::string recordNameProblem(std::string_view name);

// The key under which one listing may hold a name only once: the name itself, or,
// under the Windows rules, the name as Windows compares names, without regard to case
// for every letter of the code page (Save.dat and save.dat, É.txt and é.txt, open as
// one file there). Written into `key`, whose memory is reused.
void assignListingKey(std::string& key, std::string_view name, NameRules rules);

// ASCII letters compare without case; every other byte must match exactly. The
// header's rule for the icon.sys names. A letter is a byte that is a character of
// its own as `rules` read the names: under the Windows rules the trail byte of a
// double-byte character (ア 83 41, ヂ 83 61) is part of it, never a letter; under the
// POSIX rules no byte below 0x80 is ever inside a UTF-8 character.
bool equalsIgnoringCase(std::string_view a, std::string_view b, NameRules rules);

// A hash of text that came from outside (a container, a folder someone else filled),
// under a key drawn once a process: with a hash anyone can compute, a crafted set of
// names could be made to pile onto one place of a table, and each further name would
// then cost a pass over all of them.
std::size_t keyedHash(std::string_view text);

struct KeyedHash {
    std::size_t operator()(std::string_view text) const { return keyedHash(text); }
};

// The names of every listing the reading walk is inside, one set per level, so that
// a name its listing already holds is refused before anything is made for it:
// extracting it would overwrite the first entry, or fail halfway through. Under the
// Windows rules names are compared by assignListingKey, without regard to case for
// every letter of the code page, as Windows opens the two as one file.
//
// The walk goes depth first, so the listing it adds to is always the deepest one
// open, and the listing it closes holds the names added last. One text and one
// open-addressed table therefore serve every level, and adding a name allocates
// nothing once they have grown. Memory grows with the open listings' names only,
// never with a count read from the container.
class ListingNames {
public:
    explicit ListingNames(NameRules rules) : rules_(rules) {}

    // False when the listing at `depth` already holds `name`. Any listing deeper than
    // `depth` still open is closed first. A name is at most nameSize bytes, as every
    // stored name is.
    bool add(std::size_t depth, std::string_view name);

    // The listing at `depth` has ended: its names, and those of any listing inside
    // it, are dropped.
    void close(std::size_t depth);

private:
    struct Slot {
        std::size_t at = 0;  // where the key's length byte stands in text_, plus one; 0 when free
        std::size_t hash = 0;
    };

    std::string_view keyAt(std::size_t at) const;
    void place(Slot slot);
    void erase(std::size_t index);
    void grow();

    NameRules rules_;
    std::string text_;                 // every open listing's keys: a length byte, then the bytes
    std::vector<std::size_t> starts_;  // where each open listing's keys begin in text_
    std::vector<Slot> slots_;          // a power of two long, never more than half full
    std::size_t used_ = 0;
    std::string key_;
};

// Why, under the Windows rules, a name is refused whose listing already holds one
// that is the same name to Windows (assignListingKey) but for case.
inline constexpr std::string_view caseTwin =
    "differs from an earlier name in this folder only in case, which Windows takes as one name";

// How a packer stores the entries of one listing: each under its own name, or its
// 8.3 short name where its own does not fit; refused where neither fits, where the
// extractor here would refuse it, or, under the Windows rules, where Windows takes it
// as an earlier name of the listing (assignListingKey): a case-sensitive folder can
// hold Save.dat and save.dat, or É.txt and é.txt, which no container that extracts
// on Windows may.
class StoredNames {
public:
    explicit StoredNames(NameRules rules) : rules_(rules) {}

    // The name `entry` is stored under; empty where it is refused, `problem` then
    // saying why. The view lives as long as the entry's. Where it is not the entry's
    // own name, `renamed` says why ("longer than 48 bytes"), else it is left empty.
    std::string_view decide(const ListedEntry& entry, std::string& problem, std::string_view& renamed);

private:
    NameRules rules_;
    // The reading walk's set, for its keyed hash: the names here are as much anyone's
    // as a container's are.
    ListingNames folded_{NameRules::windows};
};

}  // namespace kelx
