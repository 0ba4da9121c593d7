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
    size_t locate(const Table& t, uintptr_t key, bool isOld) noexcept;
    bool place(Table& t, const Slot& s) noexcept;
    void removeAt(Table& t, size_t i) noexcept;
    bool startGrowth() noexcept;
    void moveSome() noexcept;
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
    void noteStep(uint64_t workBefore) noexcept {
        if (work_ - workBefore > longestStep_) longestStep_ = work_ - workBefore;
    }
};

}  // namespace qv::debug
