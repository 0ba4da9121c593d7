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

static_assert(sizeof(LiveIndex::Slot) == 12, "an entry takes 12 bytes");
static_assert(sizeof(uintptr_t) <= 2 * sizeof(uint32_t), "a pointer fits two words");

constexpr size_t kInitialCapacity = 256;
// 65,536 slots of 12 bytes: 768 KiB, the largest page.
constexpr unsigned kMaxPageBits = 16;
// Filled up to four fifths before it grows.
constexpr size_t kLoadNumerator = 4;
constexpr size_t kLoadDenominator = 5;
// Slots moved with every insertion or removal during the move, at least:
// the old table's C slots are gone after C / 8 insertions, while the new
// table, twice the size, takes 0.8 C more before it would need to grow.
constexpr size_t kMoveStep = 8;
// Pages of the new table allocated with each operation before the move.
constexpr size_t kPagesPerStep = 2;
constexpr unsigned kMetaSiteShift = 8;

uintptr_t keyOf(const LiveIndex::Slot& s) noexcept {
    return static_cast<uintptr_t>((uint64_t{s.high} << 32) | s.low);
}

LiveIndex::Slot slotOf(const LiveBlock& b) noexcept {
    const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b.payload));
    return LiveIndex::Slot{static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32),
                           b.site << kMetaSiteShift | b.headerLength};
}

LiveBlock blockOf(const LiveIndex::Slot& s) noexcept {
    return LiveBlock{reinterpret_cast<const void*>(keyOf(s)), s.meta & LiveIndex::kMaxHeaderLength,
                     s.meta >> kMetaSiteShift};
}

bool overLoad(size_t used, size_t capacity) noexcept {
    return used * kLoadDenominator > capacity * kLoadNumerator;
}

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

LiveIndex::Slot* LiveIndex::slotAt(const Table& t, size_t i) const noexcept {
    Slot* page = t.pages[i >> t.pageBits];
    return page ? page + (i & ((size_t{1} << t.pageBits) - 1)) : nullptr;
}

LiveIndex::Slot* LiveIndex::writableSlotAt(Table& t, size_t i) noexcept {
    Slot*& page = t.pages[i >> t.pageBits];
    if (!page) {
        page = static_cast<Slot*>(allocate(size_t{1} << t.pageBits, sizeof(Slot)));
        if (!page) return nullptr;
        ++t.pagesHeld;
    }
    return page + (i & ((size_t{1} << t.pageBits) - 1));
}

// The pointer's low bits are the allocator's alignment, and its blocks of
// one size lie in a row: a single multiplication (Fibonacci hashing) left a
// row of 48-byte blocks in clusters, 16 slots a round of allocation and
// release at 8,000 blocks against 3 at 1,000. Two rounds of xor-shift and
// multiplication (splitmix64's finaliser) break the row up; the high bits
// pick the slot.
size_t LiveIndex::home(const Table& t, uintptr_t key) const noexcept {
    uint64_t z = static_cast<uint64_t>(key);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<size_t>((z ^ (z >> 31)) >> t.shift);
}

bool LiveIndex::alreadyMoved(size_t i) const noexcept {
    const size_t relative = (i - start_) & (old_.capacity - 1);
    return relative != 0 && relative <= moved_;
}

size_t LiveIndex::locate(const Table& t, uintptr_t key, bool isOld) noexcept {
    if (t.capacity == 0) return SIZE_MAX;
    const size_t mask = t.capacity - 1;
    size_t i = home(t, key);
    if (isOld && alreadyMoved(i)) return SIZE_MAX;
    for (;; i = (i + 1) & mask) {
        ++work_;
        const Slot* s = slotAt(t, i);
        if (!s) return SIZE_MAX;  // a page not yet written is empty
        const uintptr_t k = keyOf(*s);
        if (k == key) return i;
        if (k == 0) return SIZE_MAX;
    }
}

bool LiveIndex::place(Table& t, const Slot& s) noexcept {
    const size_t mask = t.capacity - 1;
    for (size_t i = home(t, keyOf(s));; i = (i + 1) & mask) {
        ++work_;
        Slot* at = writableSlotAt(t, i);
        if (!at) return false;
        if (keyOf(*at) == 0) {
            *at = s;
            ++t.used;
            return true;
        }
    }
}

// Empties the slot and moves back every entry behind it that the gap would
// otherwise cut off from its home slot: no tombstones build up, and no slot
// that was empty is filled, so the old table's clusters only ever shrink.
void LiveIndex::removeAt(Table& t, size_t i) noexcept {
    const size_t mask = t.capacity - 1;
    size_t gap = i;
    for (size_t j = (gap + 1) & mask;; j = (j + 1) & mask) {
        ++work_;
        const Slot* s = slotAt(t, j);
        if (!s || keyOf(*s) == 0) break;
        const size_t h = home(t, keyOf(*s));
        // The entry stays when its home lies cyclically in (gap, j].
        if (((j - h) & mask) < ((j - gap) & mask)) continue;
        *slotAt(t, gap) = *s;
        gap = j;
    }
    *slotAt(t, gap) = Slot{0, 0, 0};
    --t.used;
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

void LiveIndex::moveSome() noexcept {
    if (!moving()) return;
    // First phase: the new table's pages, a few at a time.
    for (size_t allocated = 0; !cur_.allPages() && allocated < kPagesPerStep; ++nextPage_) {
        if (cur_.pages[nextPage_]) continue;
        if (!writableSlotAt(cur_, nextPage_ << cur_.pageBits)) return;  // no memory: again next time
        ++allocated;
    }
    if (!cur_.allPages()) return;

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
            ++work_;
            if (keyOf(*s) != 0) {
                empty = false;
                const bool placed = place(cur_, *s);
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
}

bool LiveIndex::insert(const LiveBlock& block) noexcept {
    if (block.headerLength > kMaxHeaderLength || block.site >= kMaxSiteNumbers) return false;
    if (cur_.capacity == 0 && !makeTable(cur_, kInitialCapacity)) return false;
    const uint64_t workBefore = work_;
    if (!moving() && overLoad(cur_.used + 1, cur_.capacity)) {
        // Without memory for the new table the old one takes the entry, as
        // long as it has room.
        if (!startGrowth() && cur_.used + 1 >= cur_.capacity) return false;
    }
    moveSome();
    // Only when the move has stalled for want of memory.
    if (overLoad(cur_.used + 1, cur_.capacity) && cur_.used + 1 >= cur_.capacity) return false;
    const bool placed = place(cur_, slotOf(block));
    noteStep(workBefore);
    if (!placed) return false;
    ++count_;
    return true;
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

bool LiveIndex::find(const void* payload, LiveBlock* out) noexcept {
    const auto key = reinterpret_cast<uintptr_t>(payload);
    if (count_ == 0 || key == 0) return false;
    size_t i = locate(cur_, key, false);
    if (i != SIZE_MAX) {
        *out = blockOf(*slotAt(cur_, i));
        return true;
    }
    if (!moving()) return false;
    i = locate(old_, key, true);
    if (i == SIZE_MAX) return false;
    *out = blockOf(*slotAt(old_, i));
    return true;
}

bool LiveIndex::remove(const void* payload, LiveBlock* out) noexcept {
    const auto key = reinterpret_cast<uintptr_t>(payload);
    if (count_ == 0 || key == 0) return false;
    const uint64_t workBefore = work_;
    Table* t = &cur_;
    size_t i = locate(cur_, key, false);
    if (i == SIZE_MAX && moving()) {
        t = &old_;
        i = locate(old_, key, true);
    }
    if (i == SIZE_MAX) return false;
    *out = blockOf(*slotAt(*t, i));
    removeAt(*t, i);
    --count_;
    moveSome();
    noteStep(workBefore);
    return true;
}

void LiveIndex::release() noexcept {
    assert(count_ == 0);
    freeTable(old_);
    freeTable(cur_);
    start_ = moved_ = nextPage_ = 0;
}

}  // namespace qv::debug
