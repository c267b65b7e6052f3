/*
 * Lists a folder's regular files in a fixed order, loads a file's bytes and tells from its first
 * four bytes whether a state is in the host's own document form.
 */
#include "tools/vst3-replay/StateFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/common/OutputFile.h"

namespace qvlreplay {

std::vector<std::uint8_t> readBytes(const std::string& path) { return qvltool::readFileBytes(path); }

bool isHostState(const std::vector<std::uint8_t>& bytes)
{
    // The size test comes first so that memcmp never reads past a shorter or empty vector.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "VC2!", 4) == 0;
}

std::vector<std::pair<std::string, std::string>> filesIn(const std::string& folder, const std::string& what)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        throw qvltool::InputError(what + " " + folder + ": " +
                                  (errno == ENOENT ? std::string("there is no such folder") : std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        throw qvltool::InputError(what + " " + folder + ": not a folder");
    std::vector<std::pair<std::string, std::string>> files;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name, path = folder + "/" + name;
            struct stat file {};
            // stat follows links, so a link to a regular file counts; subfolders, "." and ".."
            // drop out here.
            if (stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode))
                files.emplace_back(path, name);
        }
        closedir(listing);
    }
    if (files.empty())
        throw qvltool::InputError(what + " " + folder + ": the folder holds no files");
    // readdir promises no order. Names compare by character value, so "B.bin" comes before
    // "a.bin".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return files;
}

} // namespace qvlreplay
