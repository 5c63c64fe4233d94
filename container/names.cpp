#include "container/names.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/codepage.h"

namespace kelx {
namespace {

static_assert(nameSize <= 255, "a key's length is kept in one byte");

struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Drawn once a process. Where no source of randomness answers, the clock and an
// address serve: neither is known to whoever made the container elsewhere.
const HashKey& processKey()
{
    static const HashKey key = [] {
        HashKey drawn;
        try {
            std::random_device source;
            drawn.k0 = std::uint64_t{source()} << 32 | source();
            drawn.k1 = std::uint64_t{source()} << 32 | source();
        } catch (...) {
            drawn.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            drawn.k1 = reinterpret_cast<std::uintptr_t>(&drawn);
        }
        return drawn;
    }();
    return key;
}

constexpr std::uint64_t rotate(std::uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

}  // namespace

// SipHash-1-3 under the process's key.
std::size_t keyedHash(std::string_view key)
{
    const HashKey& secret = processKey();
    std::uint64_t v0 = secret.k0 ^ 0x736f6d6570736575;
    std::uint64_t v1 = secret.k1 ^ 0x646f72616e646f6d;
    std::uint64_t v2 = secret.k0 ^ 0x6c7967656e657261;
    std::uint64_t v3 = secret.k1 ^ 0x7465646279746573;
    const auto round = [&] {
        v0 += v1;
        v1 = rotate(v1, 13) ^ v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate(v1, 17) ^ v2;
        v2 = rotate(v2, 32);
    };
    const auto mix = [&](std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    };
    // Words as the machine holds them: the table needs a keyed hash, not the same
    // one on every machine.
    const auto wordAt = [&](std::size_t at, std::size_t size) {
        std::uint64_t word = 0;
        if (size != 0)
            std::memcpy(&word, key.data() + at, size);
        return word;
    };
    const std::size_t whole = key.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8)
        mix(wordAt(at, 8));
    mix(wordAt(whole, key.size() - whole) | std::uint64_t{key.size() & 0xFF} << 56);
    v2 ^= 0xFF;
    round();
    round();
    round();
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

std::string_view ListingNames::keyAt(std::size_t at) const
{
    return std::string_view(text_).substr(at + 1, static_cast<unsigned char>(text_[at]));
}

bool ListingNames::add(std::size_t depth, std::string_view name)
{
    if (starts_.size() > depth + 1)
        close(depth + 1);
    if (starts_.size() <= depth)
        starts_.resize(depth + 1, text_.size());
    if (2 * (used_ + 1) > slots_.size())
        grow();

    assignListingKey(key_, name, rules_);
    const std::size_t hash = keyedHash(key_);
    // The keys at or after the listing's start are its own; those before belong to
    // the folders around it, which may hold the same name.
    const std::size_t listing = starts_[depth];
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i].at != 0; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.hash == hash && slot.at - 1 >= listing && keyAt(slot.at - 1) == key_)
            return false;
    }
    slots_[i] = {text_.size() + 1, hash};
    ++used_;
    text_ += static_cast<char>(key_.size());
    text_ += key_;
    return true;
}

void ListingNames::close(std::size_t depth)
{
    if (depth >= starts_.size())
        return;
    const std::size_t listing = starts_[depth];
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = listing; at < text_.size(); at += 1 + keyAt(at).size()) {
        std::size_t i = keyedHash(keyAt(at)) & mask;
        while (slots_[i].at != at + 1)
            i = (i + 1) & mask;
        erase(i);
    }
    text_.resize(listing);
    starts_.resize(depth);
}

// Empties a slot, and moves back into it whatever later in the run would no longer be
// found past the gap: so the table needs no markers of removed keys.
void ListingNames::erase(std::size_t hole)
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; slots_[next].at != 0; next = (next + 1) & mask) {
        const std::size_t home = slots_[next].hash & mask;
        // It stays where it is when its home lies after the hole, up to where it is.
        const bool stays = hole < next ? hole < home && home <= next : hole < home || home <= next;
        if (!stays) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = {};
    --used_;
}

void ListingNames::place(Slot slot)
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].at != 0)
        i = (i + 1) & mask;
    slots_[i] = slot;
}

void ListingNames::grow()
{
    std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
    old.swap(slots_);
    for (const Slot& slot : old) {
        if (slot.at != 0)
            place(slot);
    }
}

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Where the first of `chars` stands in `name` as a character of its own: under the
// Windows rules a byte inside a double-byte character is none of them. npos where
// none does.
std::size_t findCharacter(std::string_view name, std::string_view chars, NameRules rules)
{
    if (rules == NameRules::posix)
        return name.find_first_of(chars);
    const CodePage& page = ansiCodePage();
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = page.characterLength(name, at);
        if (length == 1 && chars.find(name[at]) != std::string_view::npos)
            return at;
        at += length;
    }
    return std::string_view::npos;
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 open devices whatever follows
// the first dot, and whatever spaces trail the base name. A dot and a space are never
// part of a double-byte character, and the names are ASCII but for the superscript
// digits, which are compared as the code page writes them.
bool isReservedDeviceName(std::string_view name)
{
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    if (base.size() < 3)
        return false;
    std::string lower;
    for (char c : base.substr(0, 3))
        lower += asciiLower(c);
    const std::string_view rest = base.substr(3);
    if (rest.empty())
        return lower == "con" || lower == "prn" || lower == "aux" || lower == "nul";
    for (std::string_view device : {"conin$", "conout$", "clock$"}) {
        if (equalsIgnoringCase(base, device, NameRules::windows))
            return true;
    }
    if (lower != "com" && lower != "lpt")
        return false;
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9')
        return true;
    const std::vector<std::string>& superscripts = ansiCodePage().superscriptDigits();
    return std::find(superscripts.begin(), superscripts.end(), rest) != superscripts.end();
}

constexpr std::string_view forbiddenOnWindows = ":<>\"|?*";

std::string quoted(std::string_view name)
{
    std::string text(1, '"');
    text.append(name).push_back('"');
    return text;
}

// Why Windows cannot make `name` as it is, naming it: a container made elsewhere may
// hold it, and the user must know which it is and why. Empty where it can.
std::string windowsProblem(std::string_view name)
{
    if (isReservedDeviceName(name))
        return quoted(name) + " is a device name on Windows (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, "
                              "CONIN$, CONOUT$, CLOCK$), with or without an extension";
    if (const std::size_t at = findCharacter(name, forbiddenOnWindows, NameRules::windows);
        at != std::string_view::npos)
        return quoted(name) + " holds a \"" + std::string(1, name[at]) + "\", which Windows does not take in a name";
    // No trail byte is a dot, a space or a control byte.
    if (name.back() == '.' || name.back() == ' ')
        return quoted(name) + " ends in a dot or a space, which Windows drops";
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return quoted(name) + " holds a control character, which Windows does not take in a name";
    return {};
}

// What every platform refuses, and, where `backslash`, a backslash read as `rules`
// read characters: the one rule a record may break and still be whole.
std::string commonProblem(std::string_view name, NameRules rules, bool backslash)
{
    if (name.empty())
        return "an empty name";
    if (name == "." || name == "..")
        return "name \"" + std::string(name) + "\" is not allowed";
    if (name.size() > nameSize)
        return "name longer than 48 bytes (" + std::to_string(name.size()) + ")";
    if (name.find('/') != std::string_view::npos)
        return "a slash in the name";
    if (backslash && findCharacter(name, "\\", rules) != std::string_view::npos)
        return "a backslash in the name";
    if (name.find('\0') != std::string_view::npos)
        return "a zero byte in the name";
    return {};
}

}  // namespace

std::string nameProblem(std::string_view name, NameRules rules)
{
    std::string problem = commonProblem(name, rules, true);
    return problem.empty() && rules == NameRules::windows ? windowsProblem(name) : problem;
}

std::string recordNameProblem(std::string_view name) { return commonProblem(name, NameRules::posix, false); }

void assignListingKey(std::string& key, std::string_view name, NameRules rules)
{
    if (rules == NameRules::posix) {
        key.assign(name);
        return;
    }
    key.clear();
    ansiCodePage().appendCaseKey(key, name);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b, NameRules rules)
{
    if (a.size() != b.size())
        return false;
    if (rules == NameRules::posix)
        return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
    const CodePage& page = ansiCodePage();
    for (std::size_t at = 0; at < a.size();) {
        const std::size_t length = page.characterLength(a, at);
        if (length != page.characterLength(b, at))
            return false;
        if (length == 1 ? asciiLower(a[at]) != asciiLower(b[at]) : a.substr(at, length) != b.substr(at, length))
            return false;
        at += length;
    }
    return true;
}

std::string_view StoredNames::decide(const ListedEntry& entry, std::string& problem, std::string_view& renamed)
{
    const bool useOwn = entry.name.size() <= nameSize || entry.shortName.empty();
    const std::string_view name = useOwn ? entry.name : entry.shortName;
    renamed = {};
    problem = nameProblem(name, rules_);
    if (!problem.empty())
        return {};
    if (!entry.unheldName.empty())
        renamed = "not in the code page";
    else if (!useOwn)
        renamed = "longer than 48 bytes";
    if (rules_ == NameRules::windows && !folded_.add(0, name)) {
        problem = caseTwin;
        return {};
    }
    return name;
}

}  // namespace kelx
