// SPDX-License-Identifier: MIT
// The index of live tracked blocks: payload pointer to the block's header
// length and the number of the site record it was registered under.
//
// Sized for millions of blocks: an entry is 12 bytes, the table is filled up
// to four fifths, its slots lie in pages of at most 768 KiB that are
// allocated on first use, and a growth moves the entries to the doubled
// table a few clusters at a time, with every insertion and removal, instead
// of all at once: no operation waits for more than one cluster's move, and
// none asks the system allocator for more than one page.
//
// Not locked: the registry's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::debug {

// What the index keeps of a live block.
struct LiveBlock {
    const void* payload = nullptr;
    uint32_t headerLength = 0;  // at most kMaxHeaderLength of the index: 255
    uint32_t site = 0;          // the site record's number, below kMaxSiteNumbers
};

class LiveIndex {
public:
    static constexpr uint32_t kMaxHeaderLength = 0xFF;
    static constexpr uint32_t kMaxSiteNumbers = 1u << 24;

    LiveIndex() noexcept = default;
    ~LiveIndex() = default;  // a process-wide index is never destroyed
    LiveIndex(const LiveIndex&) = delete;
    LiveIndex& operator=(const LiveIndex&) = delete;

    // Enters a block whose payload is not in the index. False without
    // memory for a page, or for a header length or site number that an
    // entry cannot hold: the index is then as before.
    bool insert(const LiveBlock& block) noexcept;
    // Makes sure that the next insert cannot fail for want of memory, by
    // taking now what it could need; false when that is not to be had.
    bool reserve() noexcept;
    // The entry of payload; false when it is not in the index.
    bool find(const void* payload, LiveBlock* out) noexcept;
    // Takes payload's entry out; false when it is not in the index.
    bool remove(const void* payload, LiveBlock* out) noexcept;
    // Gives back every byte the index holds; only when it holds no entry.
    void release() noexcept;

    size_t count() const noexcept { return count_; }
    // Whether a growth is under way: entries lie in the old and the new table.
    bool moving() const noexcept { return old_.capacity != 0; }
    // Bytes the index holds from the system allocator.
    size_t bytesHeld() const noexcept { return bytesHeld_; }
    // The largest single allocation the index ever asked for.
    size_t largestAllocation() const noexcept { return largestAllocation_; }
    // Slots visited since the index was made: its work, which tests compare
    // between sizes.
    uint64_t work() const noexcept { return work_; }
    // The most slots one insertion or removal ever visited, its moves of a
    // growth included: what the longest wait on the index is made of.
    uint64_t longestStep() const noexcept { return longestStep_; }

    // Into the same 12 bytes as the table keeps them.
    struct Slot {
        uint32_t low;
        uint32_t high;
        uint32_t meta;  // site number << 8 | header length
    };

private:
    struct Table {
        Slot** pages = nullptr;  // a page is NULL until a slot of it is written
        size_t capacity = 0;     // a power of two, or 0 for no table
        size_t used = 0;         // slots with an entry (tombstones not counted)
        unsigned shift = 0;      // 64 - log2(capacity)
        unsigned pageBits = 0;   // log2 of the slots of a page
        size_t pagesHeld = 0;    // pages allocated
        size_t pageCount() const noexcept { return capacity >> pageBits; }
        bool allPages() const noexcept { return pagesHeld == pageCount(); }
    };

    bool makeTable(Table& t, size_t capacity) noexcept;
    void freeTable(Table& t) noexcept;
    void freePage(Table& t, size_t page) noexcept;
    Slot* slotAt(const Table& t, size_t i) const noexcept;
    Slot* writableSlotAt(Table& t, size_t i) noexcept;
    size_t home(const Table& t, uintptr_t key) const noexcept;
    // The slot index of key in t, or SIZE_MAX. In the old table a lookup
    // that starts among the moved clusters finds nothing.
    // Each adds the slots it visits to steps.
    size_t locate(const Table& t, uintptr_t key, bool isOld, uint64_t& steps) const noexcept;
    bool place(Table& t, const Slot& s, uint64_t& steps) noexcept;
    void removeAt(Table& t, size_t i, uint64_t& steps) noexcept;
    bool startGrowth() noexcept;
    // The slots it visited.
    uint64_t moveSome() noexcept;
    bool alreadyMoved(size_t i) const noexcept;
    void* allocate(size_t count, size_t size) noexcept;
    void deallocate(void* p, size_t bytes) noexcept;

    Table cur_;
    Table old_;      // the table a growth empties; capacity 0 when none
    size_t start_ = 0;   // an empty slot of the old table: the move begins behind it
    size_t moved_ = 0;   // slots of the old table moved, counted from start_ + 1
    size_t nextPage_ = 0;  // where the first phase of a growth looks for a missing page
    size_t count_ = 0;
    size_t bytesHeld_ = 0;
    size_t largestAllocation_ = 0;
    uint64_t work_ = 0;
    uint64_t longestStep_ = 0;
    // Where the last find met its entry.
    struct Found {
        uintptr_t key = 0;
        Table* table = nullptr;
        size_t index = 0;
    };
    Found lastFound_;
    // One operation's slots, counted in a register and added once.
    void noteStep(uint64_t steps) noexcept {
        work_ += steps;
        if (steps > longestStep_) longestStep_ = steps;
    }
};

// What the index's inline operations and its own file share.
namespace live_index {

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

inline uintptr_t keyOf(const LiveIndex::Slot& s) noexcept {
    return static_cast<uintptr_t>((uint64_t{s.high} << 32) | s.low);
}

inline LiveIndex::Slot slotOf(const LiveBlock& b) noexcept {
    const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b.payload));
    return LiveIndex::Slot{static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32),
                           b.site << kMetaSiteShift | b.headerLength};
}

inline LiveBlock blockOf(const LiveIndex::Slot& s) noexcept {
    return LiveBlock{reinterpret_cast<const void*>(keyOf(s)), s.meta & LiveIndex::kMaxHeaderLength,
                     s.meta >> kMetaSiteShift};
}

inline bool overLoad(size_t used, size_t capacity) noexcept {
    return used * kLoadDenominator > capacity * kLoadNumerator;
}

static_assert(sizeof(LiveIndex::Slot) == 12, "an entry takes 12 bytes");
static_assert(sizeof(uintptr_t) <= 2 * sizeof(uint32_t), "a pointer fits two words");

}  // namespace live_index

// The operations every allocation and release makes, inline, so that the
// registry's calls cost no more than its own code would.
inline LiveIndex::Slot* LiveIndex::slotAt(const Table& t, size_t i) const noexcept {
    Slot* page = t.pages[i >> t.pageBits];
    return page ? page + (i & ((size_t{1} << t.pageBits) - 1)) : nullptr;
}

inline LiveIndex::Slot* LiveIndex::writableSlotAt(Table& t, size_t i) noexcept {
    Slot*& page = t.pages[i >> t.pageBits];
    if (!page) {
        page = static_cast<Slot*>(allocate(size_t{1} << t.pageBits, sizeof(Slot)));
        if (!page) return nullptr;
        ++t.pagesHeld;
    }
    return page + (i & ((size_t{1} << t.pageBits) - 1));
}

// The pointer's low bits are the allocator's alignment, and its blocks of
// one size lie in a row: a multiplication alone (Fibonacci hashing) left a
// row of 48-byte blocks in clusters, 16 slots a round of allocation and
// release at 8,000 blocks against 3 at 1,000. Folding two shifted copies in
// first breaks the row up (6 to 7 slots a round at every size and stride
// from 16 bytes to 4 KiB, as random keys give), for a quarter of an
// allocation-and-release pair less than splitmix64's finaliser; the high
// bits of the product pick the slot.
inline size_t LiveIndex::home(const Table& t, uintptr_t key) const noexcept {
    const auto k = static_cast<uint64_t>(key);
    constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(((k ^ (k >> 7) ^ (k >> 17)) * kGoldenRatio64) >> t.shift);
}

inline bool LiveIndex::alreadyMoved(size_t i) const noexcept {
    const size_t relative = (i - start_) & (old_.capacity - 1);
    return relative != 0 && relative <= moved_;
}

inline size_t LiveIndex::locate(const Table& t, uintptr_t key, bool isOld, uint64_t& steps) const noexcept {
    if (t.capacity == 0) return SIZE_MAX;
    const size_t mask = t.capacity - 1;
    size_t i = home(t, key);
    if (isOld && alreadyMoved(i)) return SIZE_MAX;
    for (;; i = (i + 1) & mask) {
        ++steps;
        const Slot* s = slotAt(t, i);
        if (!s) return SIZE_MAX;  // a page not yet written is empty
        const uintptr_t k = live_index::keyOf(*s);
        if (k == key) return i;
        if (k == 0) return SIZE_MAX;
    }
}

inline bool LiveIndex::place(Table& t, const Slot& s, uint64_t& steps) noexcept {
    const size_t mask = t.capacity - 1;
    for (size_t i = home(t, live_index::keyOf(s));; i = (i + 1) & mask) {
        ++steps;
        Slot* at = writableSlotAt(t, i);
        if (!at) return false;
        if (live_index::keyOf(*at) == 0) {
            *at = s;
            ++t.used;
            return true;
        }
    }
}

// Empties the slot and moves back every entry behind it that the gap would
// otherwise cut off from its home slot: no tombstones build up, and no slot
// that was empty is filled, so the old table's clusters only ever shrink.
inline void LiveIndex::removeAt(Table& t, size_t i, uint64_t& steps) noexcept {
    const size_t mask = t.capacity - 1;
    size_t gap = i;
    for (size_t j = (gap + 1) & mask;; j = (j + 1) & mask) {
        ++steps;
        const Slot* s = slotAt(t, j);
        if (!s || live_index::keyOf(*s) == 0) break;
        const size_t h = home(t, live_index::keyOf(*s));
        // The entry stays when its home lies cyclically in (gap, j].
        if (((j - h) & mask) < ((j - gap) & mask)) continue;
        *slotAt(t, gap) = *s;
        gap = j;
    }
    *slotAt(t, gap) = Slot{0, 0, 0};
    --t.used;
}

inline bool LiveIndex::insert(const LiveBlock& block) noexcept {
    if (block.headerLength > kMaxHeaderLength || block.site >= kMaxSiteNumbers) return false;
    if (cur_.capacity == 0 && !makeTable(cur_, live_index::kInitialCapacity)) return false;
    uint64_t steps = 0;
    if (!moving() && live_index::overLoad(cur_.used + 1, cur_.capacity)) {
        // Without memory for the new table the old one takes the entry, as
        // long as it has room.
        if (!startGrowth() && cur_.used + 1 >= cur_.capacity) return false;
    }
    if (moving()) steps += moveSome();
    // Only when the move has stalled for want of memory.
    if (live_index::overLoad(cur_.used + 1, cur_.capacity) && cur_.used + 1 >= cur_.capacity) return false;
    const bool placed = place(cur_, live_index::slotOf(block), steps);
    noteStep(steps);
    if (!placed) return false;
    ++count_;
    return true;
}

inline bool LiveIndex::find(const void* payload, LiveBlock* out) noexcept {
    const auto key = reinterpret_cast<uintptr_t>(payload);
    if (count_ == 0 || key == 0) return false;
    uint64_t steps = 0;
    Table* t = &cur_;
    size_t i = locate(cur_, key, false, steps);
    if (i == SIZE_MAX && moving()) {
        t = &old_;
        i = locate(old_, key, true, steps);
    }
    work_ += steps;
    if (i == SIZE_MAX) return false;
    *out = live_index::blockOf(*slotAt(*t, i));
    lastFound_ = Found{key, t, i};
    return true;
}

inline bool LiveIndex::remove(const void* payload, LiveBlock* out) noexcept {
    const auto key = reinterpret_cast<uintptr_t>(payload);
    if (count_ == 0 || key == 0) return false;
    uint64_t steps = 0;
    Table* t = lastFound_.table;
    size_t i = lastFound_.index;
    // A release finds its block first: where that find left off, the entry
    // is still there unless the index changed since, which the key in the
    // slot tells.
    const Slot* remembered = lastFound_.key == key && t && i < t->capacity ? slotAt(*t, i) : nullptr;
    if (!remembered || live_index::keyOf(*remembered) != key) {
        t = &cur_;
        i = locate(cur_, key, false, steps);
        if (i == SIZE_MAX && moving()) {
            t = &old_;
            i = locate(old_, key, true, steps);
        }
        if (i == SIZE_MAX) return false;
    }
    lastFound_ = Found{};
    *out = live_index::blockOf(*slotAt(*t, i));
    removeAt(*t, i, steps);
    --count_;
    if (moving()) steps += moveSome();
    noteStep(steps);
    return true;
}

}  // namespace qv::debug
