// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Runs the fuzz target over files, as libFuzzer would over its corpus, for
// builds without libFuzzer (GCC, the cross build): each argument is a file
// or a directory of files. Fails if it replayed nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!g_file_test(argv[i], G_FILE_TEST_IS_DIR)) {
            files.emplace_back(argv[i]);
            continue;
        }
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDir) dir = g_dir_open(argv[i], 0, &error);
        if (!dir) {
            std::fprintf(stderr, "replay: %s\n", error->message);
            return 1;
        }
        std::vector<std::string> names;
        while (const char *name = g_dir_read_name(dir))
            names.emplace_back(std::string(argv[i]) + "/" + name);
        std::sort(names.begin(), names.end());
        files.insert(files.end(), names.begin(), names.end());
    }
    for (const std::string &file : files) {
        g_autofree gchar *contents = nullptr;
        gsize size = 0;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(file.c_str(), &contents, &size, &error)) {
            std::fprintf(stderr, "replay: %s\n", error->message);
            return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(contents), size);
    }
    std::printf("replayed %zu inputs\n", files.size());
    return files.empty() ? 1 : 0;
}
