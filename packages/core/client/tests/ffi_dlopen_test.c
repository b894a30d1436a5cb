/* The shared library as a C program sees it: loaded with dlopen, its
 * functions looked up by name, its dynamic symbols read from the file. */

#define _POSIX_C_SOURCE 200809L

#include "belvantor_client.h"

#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Every function the library is to export. */
static const char* const exports[] = {
    "bv_version",        "bv_string_free",      "bv_host_start",     "bv_host_poll",    "bv_host_set",
    "bv_host_answer",    "bv_host_end_session", "bv_host_stop",      "bv_session_start", "bv_session_poll",
    "bv_session_input",  "bv_session_screen",   "bv_session_end",    "bv_session_free", "bv_screen_notify",
    "bv_screen_copy",    "bv_screen_release",
};
#define EXPORT_COUNT (sizeof exports / sizeof exports[0])

/* Those there already. */
static const char* const present[] = {"bv_version", "bv_string_free", "bv_screen_notify", "bv_screen_copy",
                                      "bv_screen_release"};

static int export_index(const char* name) {
    size_t i;
    for (i = 0; i < EXPORT_COUNT; ++i)
        if (strcmp(name, exports[i]) == 0) return (int)i;
    return -1;
}

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    long length;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    data = malloc((size_t)length);
    if (data && fread(data, 1, (size_t)length, f) != (size_t)length) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)length;
    return data;
}

/* The defined dynamic symbols: each a function of the list, those present
 * there; and the soname. */
static void check_symbols(const char* path) {
    size_t size = 0, i, k;
    unsigned char* data = read_file(path, &size);
    const Elf64_Ehdr* header;
    const Elf64_Shdr* sections;
    int seen[EXPORT_COUNT] = {0};
    int soname_ok = 0;
    CHECK(data != NULL);
    if (!data) return;
    header = (const Elf64_Ehdr*)data;
    CHECK(size > sizeof *header && memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
          header->e_ident[EI_CLASS] == ELFCLASS64);
    CHECK(header->e_shoff + (size_t)header->e_shnum * sizeof(Elf64_Shdr) <= size);
    sections = (const Elf64_Shdr*)(data + header->e_shoff);
    for (i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr* s = &sections[i];
        const char* strings = (const char*)(data + sections[s->sh_link].sh_offset);
        if (s->sh_type == SHT_DYNSYM) {
            const Elf64_Sym* symbols = (const Elf64_Sym*)(data + s->sh_offset);
            for (k = 0; k < s->sh_size / sizeof(Elf64_Sym); ++k) {
                const Elf64_Sym* sym = &symbols[k];
                const char* name = strings + sym->st_name;
                int index;
                if (sym->st_shndx == SHN_UNDEF || sym->st_name == 0) continue;
                if (ELF64_ST_BIND(sym->st_info) == STB_LOCAL) continue;
                index = export_index(name);
                if (index < 0 || ELF64_ST_TYPE(sym->st_info) != STT_FUNC) {
                    fprintf(stderr, "exported beyond the list: %s\n", name);
                    ++failures;
                } else {
                    seen[index] = 1;
                }
            }
        } else if (s->sh_type == SHT_DYNAMIC) {
            const Elf64_Dyn* entries = (const Elf64_Dyn*)(data + s->sh_offset);
            for (k = 0; k < s->sh_size / sizeof(Elf64_Dyn) && entries[k].d_tag != DT_NULL; ++k)
                if (entries[k].d_tag == DT_SONAME)
                    soname_ok = strcmp(strings + entries[k].d_un.d_val, "libbelvantor_client.so") == 0;
        }
    }
    CHECK(soname_ok);
    for (i = 0; i < sizeof present / sizeof present[0]; ++i) {
        if (!seen[export_index(present[i])]) {
            fprintf(stderr, "not exported: %s\n", present[i]);
            ++failures;
        }
    }
    free(data);
}

typedef char* (*VersionFn)(void);
typedef void (*StringFreeFn)(char*);
typedef void (*NotifyFn)(BvScreen*, BvFrameCallback, void*);
typedef size_t (*CopyFn)(BvScreen*, uint8_t*, size_t, uint32_t*, uint32_t*);
typedef void (*ReleaseFn)(BvScreen*);

/* dlsym's object pointer as a function pointer, the way POSIX allows. */
#define LOOK_UP(handle, type, var, name)            \
    type var;                                       \
    do {                                            \
        void* found = dlsym(handle, name);          \
        CHECK(found != NULL);                       \
        memcpy(&var, &found, sizeof var);           \
    } while (0)

static void never_called(void* user) { (void)user; abort(); }

int main(void) {
    void* library;
    check_symbols(BV_LIBRARY);
    library = dlopen(BV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    {
        LOOK_UP(library, VersionFn, version, "bv_version");
        LOOK_UP(library, StringFreeFn, string_free, "bv_string_free");
        LOOK_UP(library, NotifyFn, notify, "bv_screen_notify");
        LOOK_UP(library, CopyFn, copy, "bv_screen_copy");
        LOOK_UP(library, ReleaseFn, release, "bv_screen_release");
        if (failures) return 1;
        {
            char* a = version();
            char* b = version();
            uint8_t pixels[16] = {7};
            uint32_t width = 5, height = 6;
            CHECK(a != NULL && b != NULL && a != b);
            CHECK(a && strcmp(a, "0.1.0") == 0);
            CHECK(b && strcmp(b, "0.1.0") == 0);
            string_free(a);
            string_free(b);
            string_free(NULL);

            /* Without a Screen nothing happens. */
            notify(NULL, never_called, NULL);
            notify(NULL, NULL, NULL);
            CHECK(copy(NULL, pixels, sizeof pixels, &width, &height) == 0);
            CHECK(copy(NULL, NULL, 0, NULL, NULL) == 0);
            CHECK(width == 5 && height == 6 && pixels[0] == 7);
            release(NULL);
        }
    }
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("libbelvantor_client.so: all checks passed");
    return 0;
}
