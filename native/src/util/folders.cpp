#include "util/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/sys_error.hpp"
#include "util/utf8.hpp"

namespace fv {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// What a failed open of a folder met: a link is named as such (the system
// only says ENOTDIR or ELOOP), anything else keeps the system's text.
Error folder_error(int parent, const std::string& name, const std::filesystem::path& shown,
                   int err) {
    if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Error{path_to_text(shown) + " is a symbolic link", ErrorKind::Io, ELOOP};
        err = ENOTDIR;
    }
    return io_error(err, err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

}  // namespace

Result<FolderTree> FolderTree::open(FileOps& ops, const std::filesystem::path& root) {
    int fd = ops.open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        int err = errno;
        return io_error(err, err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
    }
    return FolderTree(ops, root, std::make_shared<const UniqueFd>(fd));
}

Result<ReachedFolder> FolderTree::step(int parent, const std::string& name,
                                       const std::filesystem::path& shown, MissingFolders missing,
                                       mode_t mode) {
    std::size_t made = 0;
    int fd = m_ops->openat(parent, name.c_str(), FOLDER_FLAGS, 0);
    if (fd < 0 && errno == ENOENT && missing == MissingFolders::Create) {
        // Made here, or by someone else a moment ago: either way it is opened
        // as found, link test included.
        if (::mkdirat(parent, name.c_str(), mode) == 0) {
            made = 1;
        } else if (errno != EEXIST) {
            return io_error(errno);
        }
        fd = m_ops->openat(parent, name.c_str(), FOLDER_FLAGS, 0);
    }
    if (fd < 0) return folder_error(parent, name, shown, errno);
    return ReachedFolder{std::make_shared<const UniqueFd>(fd), made};
}

Result<ReachedFolder> FolderTree::reach(const std::filesystem::path& relative,
                                        MissingFolders missing, mode_t mode) {
    std::vector<std::string_view> names;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name == "/") return io_error(EINVAL, ErrorKind::InvalidInput);
        names.push_back(name);
    }
    // The root is always open; the path last reached stays open beside it.
    if (names.empty()) return ReachedFolder{m_root_fd, 0};
    // How much of the last path reached this one shares.
    std::size_t depth = 0;
    while (depth < names.size() && depth < m_chain.size() && names[depth] == m_chain[depth].first)
        ++depth;
    m_chain.resize(depth);
    std::filesystem::path shown = m_root;
    for (std::size_t i = 0; i < depth; ++i) shown /= m_chain[i].first;
    if (depth < names.size()) TRY(reopen_last());
    std::size_t made = 0;
    for (std::size_t i = depth; i < names.size(); ++i) {
        std::string name(names[i]);
        shown /= name;
        const int parent = m_chain.empty() ? root_fd() : m_chain.back().second->get();
        auto next = step(parent, name, shown, missing, mode);
        if (!next) return std::move(next).error();
        made = next->made > 0 ? made + 1 : 0;
        m_chain.emplace_back(std::move(name), std::move(next->folder));
    }
    if (!m_chain.empty() && !m_chain.back().second) TRY(reopen_last());
    // Only the deepest folders stay open: a deep tree holds no more.
    for (std::size_t i = 0; i + MAX_OPEN_CHAIN < m_chain.size(); ++i) m_chain[i].second.reset();
    return ReachedFolder{m_chain.empty() ? m_root_fd : m_chain.back().second, made};
}

Result<void> FolderTree::reopen_last() {
    if (m_chain.empty() || m_chain.back().second) return ok();
    // Every folder above a let-go one was let go too: walk down from the root.
    int parent = root_fd();
    SharedFolder held;
    std::filesystem::path shown = m_root;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        shown /= m_chain[i].first;
        auto next = step(parent, m_chain[i].first, shown, MissingFolders::Fail, 0);
        if (!next) {
            m_chain.resize(i);
            return std::move(next).error();
        }
        held = std::move(next->folder);
        parent = held->get();
        if (i + MAX_OPEN_CHAIN >= m_chain.size()) m_chain[i].second = held;
    }
    return ok();
}

}  // namespace fv
