// SPDX-License-Identifier: MIT
// A C++ host built against an installed libqv: the public header must compile
// as C++17 with every warning, and the C interface must sit well under RAII.
// Exits with the number of the first check that failed.
#include <QVAPI.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct MapDeleter {
    void operator()(QV_HASHMAP* map) const noexcept { QV_HashmapFreeAll(map); }
};
using Map = std::unique_ptr<QV_HASHMAP, MapDeleter>;

// Counts the values that a walk visits.
int countValue(void* user, void*) {
    ++*static_cast<int*>(user);
    return 0;
}

}  // namespace

int main() {
    static constexpr char kText[] = "tracked";
    {
        Map map(QV_HashmapNew());
        if (!map) return 1;
        void* block = QV_DebugZalloc(sizeof kText, __FILE__, __LINE__);
        if (block == nullptr) return 2;
        std::memcpy(block, kText, sizeof kText);

        if (QV_HashmapPut(map.get(), "key", block) != 0) return 3;
        if (QV_HashmapPut(map.get(), "empty", nullptr) != 0) return 4;
        void* found = nullptr;
        if (QV_HashmapGet(map.get(), "key", &found) != 0 || found != block) return 5;
        int visited = 0;
        if (QV_HashmapIterate(map.get(), countValue, &visited) != 0 || visited != 2) return 6;
        if (QV_HashmapRemove(map.get(), "empty") != 0) return 7;

        // The RFC 4648 test vector, sized by a first call without a buffer.
        static constexpr uint8_t kFoobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
        uint64_t size = 0;
        if (QV_Base64Encode(nullptr, 0, &size, kFoobar, sizeof kFoobar) != QV_B64_BUF_SMALL_ERR)
            return 8;
        char text[16] = {};
        if (size > sizeof text) return 9;
        if (QV_Base64Encode(reinterpret_cast<uint8_t*>(text), size, &size, kFoobar,
                            sizeof kFoobar) != 0 ||
            std::strcmp(text, "Zm9vYmFy") != 0)
            return 10;
    }  // the map's release hands the block back through QV_DebugFree
    QV_CheckMemLeak();
    std::puts("C++ consumer: ok");
    return 0;
}
