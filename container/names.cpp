#include "container/names.h"

#include <functional>

namespace kelx {
namespace {

static_assert(nameSize <= 255, "a key's length is kept in one byte");

std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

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
    const std::size_t hash = hashOf(key_);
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
        std::size_t i = hashOf(keyAt(at)) & mask;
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

}  // namespace kelx
