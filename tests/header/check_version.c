/* SPDX-License-Identifier: MIT */
/*
 * The header's version macros say the version of the project that built it:
 * the build passes the parts it was given as QV_EXPECT_*.
 */
#include <QVAPI.h>
#include <stdio.h>
#include <string.h>

#if QV_VERSION_MAJOR != QV_EXPECT_MAJOR || QV_VERSION_MINOR != QV_EXPECT_MINOR || \
    QV_VERSION_PATCH != QV_EXPECT_PATCH
#error "QV_VERSION_MAJOR, _MINOR or _PATCH is not the project's version"
#endif

int main(void) {
    if (strcmp(QV_VERSION_STRING, QV_EXPECT_STRING) != 0) {
        printf("QV_VERSION_STRING is \"%s\", the project is %s\n", QV_VERSION_STRING,
               QV_EXPECT_STRING);
        return 1;
    }
    printf("%d.%d.%d %s\n", QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_PATCH,
           QV_VERSION_STRING);
    return 0;
}
