// SPDX-License-Identifier: MIT
// The index of live tracked blocks: linear probing over paged slots, grown
// by moving whole clusters from the old table to the doubled one.
//
// A growth has two phases. First the new table's pages are allocated, two
// with each insertion or removal, while the old table still takes lookups
// and removals and the new one takes insertions. Then, with every page in
// place so that no move can fail, each insertion or removal moves at least
// kMoveStep slots of the old table, and on to the end of the cluster it is
// in. The move starts behind an empty slot and stops only behind empty
// slots, so that a cluster is never split: a key whose home slot lies in
// the moved part has moved with its whole cluster, and a key whose home
// lies in the rest is found in the old table by a probe that never enters
// the moved part, whose pages are given back as the move leaves them.
#include "debug/live_index.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>

namespace qv::debug {

namespace {

using namespace live_index;

unsigned log2Of(size_t powerOfTwo) noexcept {
    unsigned n = 0;
    while ((size_t{1} << n) < powerOfTwo) ++n;
    return n;
}

}  // namespace

void* LiveIndex::allocate(size_t count, size_t size) noexcept {
    void* p = std::calloc(count, size);
    if (p) {
        bytesHeld_ += count * size;
        if (count * size > largestAllocation_) largestAllocation_ = count * size;
    }
    return p;
}

void LiveIndex::deallocate(void* p, size_t bytes) noexcept {
    if (!p) return;
    std::free(p);
    bytesHeld_ -= bytes;
}

bool LiveIndex::makeTable(Table& t, size_t capacity) noexcept {
    Table made;
    made.capacity = capacity;
    const unsigned bits = log2Of(capacity);
    made.shift = 64 - bits;
    made.pageBits = bits < kMaxPageBits ? bits : kMaxPageBits;
    made.pages = static_cast<Slot**>(allocate(made.pageCount(), sizeof(Slot*)));
    if (!made.pages) return false;
    t = made;
    return true;
}

void LiveIndex::freePage(Table& t, size_t page) noexcept {
    if (!t.pages[page]) return;
    deallocate(t.pages[page], (size_t{1} << t.pageBits) * sizeof(Slot));
    t.pages[page] = nullptr;
    --t.pagesHeld;
}

void LiveIndex::freeTable(Table& t) noexcept {
    if (!t.pages) return;
    for (size_t p = 0; p < t.pageCount(); ++p) freePage(t, p);
    deallocate(t.pages, t.pageCount() * sizeof(Slot*));
    t = Table{};
}








bool LiveIndex::startGrowth() noexcept {
    Table bigger;
    if (!makeTable(bigger, 2 * cur_.capacity)) return false;
    old_ = cur_;
    cur_ = bigger;
    moved_ = 0;
    nextPage_ = 0;
    // The move begins behind an empty slot; a table at most four fifths
    // full has one within a few slots of any point.
    const size_t mask = old_.capacity - 1;
    start_ = 0;
    for (;; start_ = (start_ + 1) & mask) {
        ++work_;
        const Slot* s = slotAt(old_, start_);
        if (!s || keyOf(*s) == 0) break;
    }
    return true;
}

uint64_t LiveIndex::moveSome() noexcept {
    if (!moving()) return 0;
    uint64_t steps = 0;
    // First phase: the new table's pages, a few at a time.
    for (size_t allocated = 0; !cur_.allPages() && allocated < kPagesPerStep; ++nextPage_) {
        if (cur_.pages[nextPage_]) continue;
        if (!writableSlotAt(cur_, nextPage_ << cur_.pageBits)) return steps;  // no memory: again next time
        ++allocated;
    }
    if (!cur_.allPages()) return steps;

    // Second phase: whole clusters, at least kMoveStep slots.
    const size_t mask = old_.capacity - 1;
    const size_t pageMask = (size_t{1} << old_.pageBits) - 1;
    const size_t startPage = start_ >> old_.pageBits;
    size_t done = 0;
    while (moved_ < old_.capacity) {
        const size_t i = (start_ + 1 + moved_) & mask;
        const Slot* s = slotAt(old_, i);
        bool empty = true;
        if (s) {
            ++steps;
            if (keyOf(*s) != 0) {
                empty = false;
                const bool placed = place(cur_, *s, steps);
                assert(placed && "every page of the new table is in place");
                (void)placed;
                --old_.used;
            }
        }
        ++moved_;
        ++done;
        // A page the move has left is no longer probed.
        if ((i & pageMask) == pageMask && (i >> old_.pageBits) != startPage) freePage(old_, i >> old_.pageBits);
        if (empty && done >= kMoveStep) break;
    }
    if (moved_ == old_.capacity) {
        assert(old_.used == 0);
        freeTable(old_);
    }
    return steps;
}


bool LiveIndex::reserve() noexcept {
    if (cur_.capacity == 0 && !makeTable(cur_, kInitialCapacity)) return false;
    if (!moving() && overLoad(cur_.used + 1, cur_.capacity) && !startGrowth() &&
        cur_.used + 1 >= cur_.capacity)
        return false;
    for (size_t p = 0; !cur_.allPages(); ++p)
        if (!writableSlotAt(cur_, p << cur_.pageBits)) return false;
    return cur_.used + 1 < cur_.capacity;
}



void LiveIndex::release() noexcept {
    assert(count_ == 0);
    freeTable(old_);
    freeTable(cur_);
    start_ = moved_ = nextPage_ = 0;
}

}  // namespace qv::debug
