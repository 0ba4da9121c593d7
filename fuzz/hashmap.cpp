// SPDX-License-Identifier: MIT
// The hash map under generated runs of puts, gets, removes and walks.
//
// Keys come from a pool of 256 texts, enough to fill windows, leave holes by
// removal and grow the map. The model keeps, per key, a stack of the values of
// its entries, newest on top, which is all a caller can tell apart: a put
// either replaces the top value or, when it finds a free slot in front of an
// older entry of its key, pushes a second entry (the entry count says which;
// a key without entries always gains one); a get gives the top value; a
// remove takes off the top one. A growth folds each key into a single entry
// holding one of its values. The walk visits exactly the values of every
// stack, and the entry count is their number.
#include <QVAPI.h>

#include "hashmap/hashmap.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr size_t kPool = 256;
constexpr size_t kMaxOps = 600;

std::vector<std::string> makePool() {
    std::vector<std::string> pool;
    for (size_t i = 0; i < kPool; ++i) pool.push_back("key" + std::to_string(i));
    return pool;
}
const std::vector<std::string> g_pool = makePool();

void* tag(uintptr_t n) { return reinterpret_cast<void*>(n); }

struct Model {
    std::vector<std::vector<void*>> stacks = std::vector<std::vector<void*>>(kPool);
    int32_t entries() const {
        size_t n = 0;
        for (const auto& s : stacks) n += s.size();
        return static_cast<int32_t>(n);
    }
};

void* getValue(QV_HASHMAP* map, size_t key, int* rc) {
    void* v = tag(1);
    *rc = QV_HashmapGet(map, g_pool[key].c_str(), &v);
    return v;
}

// After a growth every key holds one entry with one of the values it had.
void foldAfterGrowth(QV_HASHMAP* map, Model& model) {
    for (size_t k = 0; k < kPool; ++k) {
        auto& stack = model.stacks[k];
        if (stack.empty()) continue;
        int rc;
        void* v = getValue(map, k, &rc);
        require(rc == 0);
        require(std::find(stack.begin(), stack.end(), v) != stack.end());
        stack.assign(1, v);
    }
}

void checkWalk(QV_HASHMAP* map, const Model& model) {
    std::vector<void*> seen;
    const int rc = QV_HashmapIterate(
        map,
        [](void* user, void* value) {
            static_cast<std::vector<void*>*>(user)->push_back(value);
            return 0;
        },
        &seen);
    std::vector<void*> expected;
    for (const auto& s : model.stacks) expected.insert(expected.end(), s.begin(), s.end());
    require(rc == (expected.empty() ? -3 : 0));
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    require(seen == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    QV_HASHMAP* map = QV_HashmapNew();
    require(map != nullptr);
    Model model;
    uintptr_t nextValue = 16;
    for (size_t op = 0; op < kMaxOps && in.remaining_bytes() > 0; ++op) {
        const size_t key = in.ConsumeIntegral<uint8_t>();
        auto& stack = model.stacks[key];
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1:
            case 2: {
                void* value = tag(nextValue++);
                const int32_t before = qv::hashmap::entryCount(map);
                const int32_t capacity = qv::hashmap::capacity(map);
                require(QV_HashmapPut(map, g_pool[key].c_str(), value) == 0);
                const int32_t after = qv::hashmap::entryCount(map);
                if (qv::hashmap::capacity(map) != capacity) {
                    // Grown before the put was stored: every key folded first.
                    require(qv::hashmap::capacity(map) > capacity);
                    stack.clear();
                    foldAfterGrowth(map, model);
                    stack.assign(1, value);
                } else if (after == before + 1) {
                    stack.push_back(value);
                } else {
                    require(after == before && !stack.empty());
                    stack.back() = value;
                }
                int rc;
                require(getValue(map, key, &rc) == value && rc == 0);
                require(qv::hashmap::entryCount(map) == model.entries());
                break;
            }
            case 3: {
                int rc;
                void* v = getValue(map, key, &rc);
                if (stack.empty()) require(rc == -3 && v == nullptr);
                else require(rc == 0 && v == stack.back());
                break;
            }
            case 4: {
                const int rc = QV_HashmapRemove(map, g_pool[key].c_str());
                require(rc == (stack.empty() ? -3 : 0));
                if (!stack.empty()) stack.pop_back();
                require(qv::hashmap::entryCount(map) == model.entries());
                break;
            }
            default:
                checkWalk(map, model);
                break;
        }
    }
    checkWalk(map, model);
    // The capacity stays within what the load limit asks for.
    require(qv::hashmap::entryCount(map) <= qv::hashmap::capacity(map) / 2);
    QV_HashmapFree(map);
    return 0;
}
