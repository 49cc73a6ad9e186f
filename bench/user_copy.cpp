// A floor for bench/compare.sh: the user-space copy of a converter's output,
// every file of a folder (and of the folders in it) read and written through
// one reused buffer of 8 MiB (read(2) and write(2), as a writer that holds
// the bytes in memory would write them), beside cp's in-kernel copy. The
// same files, named the same, in a folder made for them.
//
// Usage: user_copy FROM-FOLDER TO-FOLDER
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kBuffer = size_t(8) << 20;

bool CopyFile(const std::string& from, const std::string& to, char* buffer)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t got = read(in, buffer, kBuffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok)
            break;
    }
    close(in);
    return close(out) == 0 && ok;
}

// Copies every file of `from` into `to` (made), folders within it too.
bool CopyFolder(const std::string& from, const std::string& to, char* buffer)
{
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(to.c_str());
        return false;
    }
    DIR* folder = opendir(from.c_str());
    if (!folder) {
        std::perror(from.c_str());
        return false;
    }
    bool ok = true;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name == "." || name == ".." || stat((from + "/" + name).c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            ok = CopyFolder(from + "/" + name, to + "/" + name, buffer) && ok;
        } else if (S_ISREG(info.st_mode) && !CopyFile(from + "/" + name, to + "/" + name, buffer)) {
            std::perror(name.c_str());
            ok = false;
        }
    }
    closedir(folder);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FROM-FOLDER TO-FOLDER\n", argv[0]);
        return 2;
    }
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);
    return CopyFolder(argv[1], argv[2], buffer.get()) ? 0 : 1;
}
