/*
 * Reads the version resource of a DLL the way Windows Explorer and installers
 * do, through version.dll, and checks it against the expected version.
 *
 *   version_check.exe path\to\TAVIXConnect.dll [expected, default 0.1.39.0]
 *
 * Both the fixed file version and the "FileVersion" and "ProductVersion"
 * texts of the first translation must read the expected version, and the
 * "OriginalFilename" text must be TAVIXConnect.dll. Prints what
 * it found; exit code 0 when everything matches, 1 on a mismatch, 2 when the
 * resource cannot be read.
 *
 * This check program imports version.dll; the library itself does not.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void compareText(const char* what, const char* found, const char* expected) {
    int ok = found != NULL && strcmp(found, expected) == 0;
    printf("%-16s %s%s\n", what, found != NULL ? found : "(missing)", ok ? "" : "   <- MISMATCH");
    if (!ok) ++failures;
}

/* A text of the StringFileInfo block of the first translation. */
static const char* stringValue(void* info, WORD language, WORD codePage, const char* name) {
    char path[96];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, name);
    if (!VerQueryValueA(info, path, (void**)&value, &length) || length == 0) return NULL;
    return value;
}

int main(int argc, char** argv) {
    const char* file;
    const char* expected;
    DWORD handle = 0;
    DWORD size;
    void* info;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedLength = 0;
    WORD* translation = NULL;
    UINT translationLength = 0;
    char fixedText[64];

    if (argc < 2 || argc > 3) {
        printf("usage: version_check DLL [expected version]\n");
        return 2;
    }
    file = argv[1];
    expected = argc == 3 ? argv[2] : "0.1.39.0";

    size = GetFileVersionInfoSizeA(file, &handle);
    if (size == 0) {
        printf("%s: no version resource (error %lu)\n", file, (unsigned long)GetLastError());
        return 2;
    }
    info = malloc(size);
    if (info == NULL || !GetFileVersionInfoA(file, 0, size, info)) {
        printf("%s: the version resource cannot be read (error %lu)\n", file, (unsigned long)GetLastError());
        free(info);
        return 2;
    }

    if (!VerQueryValueA(info, "\\", (void**)&fixed, &fixedLength) || fixedLength < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BDu) {
        printf("%s: no fixed file information\n", file);
        free(info);
        return 2;
    }
    snprintf(fixedText, sizeof fixedText, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
             (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
             (unsigned long)LOWORD(fixed->dwFileVersionLS));
    compareText("file version", fixedText, expected);
    snprintf(fixedText, sizeof fixedText, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwProductVersionMS),
             (unsigned long)LOWORD(fixed->dwProductVersionMS), (unsigned long)HIWORD(fixed->dwProductVersionLS),
             (unsigned long)LOWORD(fixed->dwProductVersionLS));
    compareText("product version", fixedText, expected);

    if (!VerQueryValueA(info, "\\VarFileInfo\\Translation", (void**)&translation, &translationLength) ||
        translationLength < 2 * sizeof(WORD)) {
        printf("%s: no translation table\n", file);
        free(info);
        return 2;
    }
    compareText("FileVersion", stringValue(info, translation[0], translation[1], "FileVersion"), expected);
    compareText("ProductVersion", stringValue(info, translation[0], translation[1], "ProductVersion"), expected);
    compareText("OriginalFilename", stringValue(info, translation[0], translation[1], "OriginalFilename"),
                "TAVIXConnect.dll");

    free(info);
    printf("version_check: %s\n", failures == 0 ? "OK" : "FAILED");
    return failures == 0 ? 0 : 1;
}
