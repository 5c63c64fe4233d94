// The temporaries a run is writing, in fixed slots that the handler of an ending
// signal (or of Ctrl-C, on a thread of its own) reads with no lock and no allocation,
// to remove each one before the program ends.
//
// A slot is free; busy, while the thread that took it makes, moves or removes its
// temporary, which the handler waits out; or named, once its place says where a
// temporary being written stands, which the handler removes.
//
// The handler sets `ending` before it looks at any slot, and a thread takes (or takes
// back) its slot busy before it looks at `ending`: so either the handler finds the
// slot busy and waits for it, or the thread finds the end begun and makes nothing. A
// thread that finds it begun waits in `awaitTheEnd` for the handler to end the
// program with the signal's status: failing instead, it could end the run first,
// with a failure's.
//
// Between taking a slot busy and letting it go, a thread does nothing that allocates
// or locks: the handler, waiting for that slot, may have stopped a thread that holds
// such a lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace kelx {

template <typename Place, std::size_t count, void (*awaitTheEnd)()>
class PendingSlots {
public:
    // A free slot, taken busy; -1 where every one is held, which the caller reports
    // as a shortage for the walk to wait out.
    int take()
    {
        for (Slot& slot : slots_) {
            int expected = free;
            if (!slot.state.compare_exchange_strong(expected, busy))
                continue;
            if (ending_.load()) {
                slot.state.store(free);
                awaitTheEnd();
            }
            return static_cast<int>(&slot - slots_);
        }
        return -1;
    }

    // Where the temporary of a busy slot is noted, before `name` marks it named.
    Place& place(int slot) { return slots_[slot].place; }
    void name(int slot) { slots_[slot].state.store(named); }
    // Takes back busy the slot of a named temporary, to move it.
    void hold(int slot)
    {
        slots_[slot].state.store(busy);
        if (ending_.load()) {
            slots_[slot].state.store(named);
            awaitTheEnd();
        }
    }
    void release(int slot) { slots_[slot].state.store(free); }

    // Whether any named temporary's place passes `test`.
    template <typename Test>
    bool anyNamed(Test test) const
    {
        for (const Slot& slot : slots_) {
            if (slot.state.load() == named && test(slot.place))
                return true;
        }
        return false;
    }

    // For the handler: begins the end, waits out each busy slot, and hands each named
    // one's place to `remove`.
    template <typename Remove>
    void endAll(Remove remove) noexcept
    {
        ending_.store(true);
        for (Slot& slot : slots_) {
            int state = busy;
            while ((state = slot.state.load()) == busy) {
            }
            if (state == named)
                remove(slot.place);
        }
    }

private:
    enum : int { free, busy, named };
    struct Slot {
        std::atomic<int> state{free};
        Place place{};  // all zero, so that the slots take no room in the program file
    };
    static_assert(std::atomic<int>::is_always_lock_free);
    static_assert(std::atomic<bool>::is_always_lock_free);

    Slot slots_[count];
    std::atomic<bool> ending_{false};
};

}  // namespace kelx
