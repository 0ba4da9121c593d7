// SPDX-License-Identifier: MIT
/*
 * Base64 and CRC-32: a buffer goes to Base64 text and back through the
 * two-call size protocol, then its CRC-32 is computed in one call and in
 * pieces, which agree.
 */
#include <QVAPI.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demos.h"

void demo_codec(void) {
    static const char message[] = "123456789";
    const uint8_t *data = (const uint8_t *)message;
    const uint64_t len = sizeof message - 1;
    uint64_t size = 0;
    uint64_t text_len = 0;
    uint64_t back_len = 0;
    uint8_t *text = NULL;
    uint8_t *back = NULL;
    uint32_t crc;
    char hex[2 * sizeof(uint32_t) + 1];
    uint8_t crc_bytes[sizeof(uint32_t)];

    printf("== Base64 and CRC-32 ==\n");
    /* A first call without a buffer says how much room the text needs. */
    if (QV_Base64Encode(NULL, 0, &size, data, len) != QV_B64_BUF_SMALL_ERR) return;
    text = malloc((size_t)size);
    if (!text) return;
    if (QV_Base64Encode(text, size, &text_len, data, len) != 0) goto done;
    printf("\"%s\" in Base64: %s (%llu characters)\n", message, (const char *)text,
           (unsigned long long)text_len);

    if (QV_Base64Decode(NULL, 0, &size, text, text_len) != QV_B64_BUF_SMALL_ERR) goto done;
    back = malloc((size_t)size);
    if (!back) goto done;
    if (QV_Base64Decode(back, size, &back_len, text, text_len) != 0) goto done;
    printf("decoded back: %.*s (%s)\n", (int)back_len, (const char *)back,
           back_len == len && memcmp(back, data, (size_t)len) == 0 ? "the same bytes" : "DIFFERENT");

    crc = QV_Crc32(back, (int32_t)back_len);
    printf("CRC-32: 0x%08lX\n", (unsigned long)crc);
    {
        uint32_t running = QV_Crc32Init();
        running = QV_Crc32Update(running, back, 4);
        running = QV_Crc32Update(running, back + 4, (int32_t)back_len - 4);
        printf("in two pieces: 0x%08lX\n", (unsigned long)QV_Crc32Final(running));
    }
    crc_bytes[0] = (uint8_t)(crc >> 24);
    crc_bytes[1] = (uint8_t)(crc >> 16);
    crc_bytes[2] = (uint8_t)(crc >> 8);
    crc_bytes[3] = (uint8_t)crc;
    QV_Hex2Str(crc_bytes, sizeof crc_bytes, hex);
    printf("as hex text: %s\n", hex);

done:
    free(back);
    free(text);
}
