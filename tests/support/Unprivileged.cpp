/*
 * Lets tests run a program without root's power to pass permission checks. Each entry point first
 * asks whether the process is root; if not, commands, paths and folders are left as they are. As
 * root, the command is wrapped to switch to nobody, the converter is copied if nobody could not
 * reach it, and folders can be handed over, all using one cached pair of ids.
 */
#include "support/Unprivileged.h"

#ifndef _WIN32

#include "support/TestSupport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace vela::test {

namespace {

struct User {
    unsigned uid;
    unsigned gid;
};

// Looked up once and kept; the ids are copied out because getpwnam's record may be overwritten by
// a later lookup.
User Nobody()
{
    static const User nobody = [] {
        const passwd* entry = getpwnam("nobody");
        // Every Linux system has nobody; its usual ids serve where the
        // user database lacks it.
        return entry ? User{entry->pw_uid, entry->pw_gid} : User{65534, 65534};
    }();
    return nobody;
}

// Whether others may search every folder from the root down to `path`, and
// read and run `path` itself.
bool OpenToOthers(const std::filesystem::path& path)
{
    // Made absolute so that the walk over the parents reaches the root even from a relative path.
    std::filesystem::path at = std::filesystem::absolute(path);
    struct stat status {};
    // Both bits are needed, hence the comparison with the whole mask: mode 0751 lets others run
    // the file but not read it, and fails.
    if (::stat(at.c_str(), &status) != 0 || (status.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return false;
    // Search permission is enough on the folders. For /root/build/ksf2tiff with /root at mode
    // 0700, the walk passes build if it is open and fails at /root.
    for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
        if (::stat(at.c_str(), &status) != 0 || !(status.st_mode & S_IXOTH))
            return false;
        // The parent of "/" is "/" again, so without this the loop would not end.
        if (at == at.root_path())
            break;
    }
    return true;
}

} // namespace

bool RunsAsRoot()
{
    // The effective id is the one the kernel's permission checks go by.
    return geteuid() == 0;
}

unsigned UnprivilegedUid()
{
    return RunsAsRoot() ? Nobody().uid : geteuid();
}

unsigned UnprivilegedGid()
{
    return RunsAsRoot() ? Nobody().gid : getegid();
}

std::vector<std::string> AsUnprivilegedUser(std::vector<std::string> argv)
{
    if (!RunsAsRoot())
        return argv;
    std::string setpriv;
    for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (::access(candidate, X_OK) == 0) {
            setpriv = candidate;
            break;
        }
    if (setpriv.empty())
        throw std::runtime_error("setpriv (util-linux) is needed to run a program as nobody");
    // With ids of 65534 the command becomes: setpriv --reuid=65534 --regid=65534 --clear-groups --
    // program args. The "--" keeps setpriv from taking the program's options as its own, and
    // clearing the groups drops those inherited from root.
    std::vector<std::string> wrapped{setpriv, "--reuid=" + std::to_string(Nobody().uid),
                                     "--regid=" + std::to_string(Nobody().gid), "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::filesystem::path UnprivilegedConverterPath()
{
    const std::filesystem::path converter = ConverterPath();
    if (!RunsAsRoot() || OpenToOthers(converter))
        return converter;
    // A checkout under a private folder (root's home): the converter and
    // the libraries beside it, copied once for the whole test program.
    static const std::unique_ptr<TempDir> copy = [] {
        auto dir = std::make_unique<TempDir>();
        // Others need to read and search the folder, or the copy would be as unreachable as the
        // original.
        std::filesystem::permissions(dir->Path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
        for (const auto& entry : std::filesystem::directory_iterator(BinDir())) {
            const std::string name = entry.path().filename().string();
            // rfind from position 0 matches only at the start of the name, so this picks names
            // beginning with "lib".
            if (name == "ksf2tiff" || name.rfind("lib", 0) == 0)
                std::filesystem::copy_file(entry.path(), dir->Path() / name);
        }
        return dir;
    }();
    // The static holds the folder until the test program exits, so the path stays valid between
    // tests.
    return copy->Path() / "ksf2tiff";
}

void GiveToUnprivilegedUser(const std::filesystem::path& folder)
{
    if (!RunsAsRoot())
        return;
    // Throws at once, as a test going on without the handover would see refusals caused by the
    // folder's owner.
    if (::chown(folder.c_str(), Nobody().uid, Nobody().gid) != 0)
        throw std::runtime_error("cannot give " + folder.string() + " to nobody");
}

} // namespace vela::test

#endif
