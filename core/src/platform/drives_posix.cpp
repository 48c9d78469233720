/*
 * Lists the disks where models can be kept by reading the mount table, sysfs flags and udev label
 * links named in DriveSources, and compares devices to tell whether two paths share a volume.
 * list_drives takes each mount line, unescapes its fields, and filters by filesystem type,
 * read-only flag and source. It then drops repeated devices, asks the injected space function, and
 * fills in kind and label from the block-device and label folders. same_volume relies on
 * device_of, which stats a path or its nearest existing parent.
 */
#include "platform/drives.hpp"
#include "platform/platform.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>


namespace bc::platform {

namespace {

// Reads the whole file as bytes; nothing when it cannot be opened, so a missing sysfs flag or
// mount table reads as absent.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel's own filesystems and memory ones: nowhere to keep models.
constexpr std::array<std::string_view, 27> kSkipped = {
    "proc",     "sysfs",   "devtmpfs",  "devpts",   "cgroup",      "cgroup2",   "securityfs", "debugfs", "tracefs",
    "configfs", "fusectl", "mqueue",    "hugetlbfs", "pstore",     "bpf",       "autofs",     "binfmt_misc",
    "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs",  "tmpfs",       "ramfs",     "iso9660",    "udf",
    "squashfs", "fuse.gvfsd-fuse"};

// A share's source is not a /dev path, so this list is what lets a network mount through and marks
// it "network".
constexpr std::array<std::string_view, 10> kNetwork = {"nfs",  "nfs4",       "cifs",     "smb3",     "smbfs",
                                                       "9p",   "fuse.sshfs", "ceph",     "glusterfs", "afs"};

// Mount-table fields write a space as \040, a tab \011, a line feed \012, "\" \134.
std::string unescape(std::string_view field) {
    // A backslash followed by three octal digits becomes one byte: "\040" gives 0*64 + 4*8 + 0 =
    // 32, so "/media/My\040Disk" reads as "/media/My Disk". A backslash without three octal digits
    // after it is copied as is.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Looks for an exact "ro" item among the comma-separated options: "rw,relatime" is writable,
// "ro,noatime" is not, and "errors=remount-ro" does not count.
bool read_only(std::string_view options) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = options.find(',', start);
        // With no comma left, comma - start exceeds the text, and substr takes the rest.
        if (options.substr(start, comma - start) == "ro") return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// udev writes other bytes in link names as \xNN.
std::string unescape_label(std::string_view name) {
    // Only a backslash, an "x" and two hex digits form an escape: "\x20" gives byte 32, a space;
    // anything else is copied.
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            out += static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Resolves each link in the labels folder and compares it with the device's canonical path; the
// matching link's name, unescaped, is the label. Gives "" when no link matches or the folder
// cannot be read.
std::string label_of(const fs::path& device, const fs::path& labels) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(device, ec);
    for (fs::directory_iterator it(labels, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        fs::path target = fs::read_symlink(it->path(), lec);
        if (lec) continue;
        // A relative target is taken from the labels folder, where the link lies.
        if (target.is_relative()) target = labels / target;
        if (fs::weakly_canonical(target, lec) == real && !lec) return unescape_label(it->path().filename().string());
    }
    return "";
}

// The first flag file that can be read decides: the device's own, else the one a level up (for a
// partition, the disk holding it). No readable flag means not removable.
bool removable(const fs::path& device, const fs::path& block_devices) {
    const std::string name = device.filename().string();
    for (const fs::path& flag : {block_devices / name / "removable", block_devices / name / ".." / "removable"}) {
        if (auto text = read_small_file(flag)) return !text->empty() && (*text)[0] == '1';
    }
    return false;
}

// Stats the absolute path, then its parent, and so on: for a missing /data/new/models this is
// /data's device when /data exists. Gives nothing when even the root cannot be stat'ed.
std::optional<dev_t> device_of(fs::path path) {
    path = absolute_path(path);
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return st.st_dev;
        if (!path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
}

}  // namespace

bool same_volume(const fs::path& a, const fs::path& b) {
    const auto da = device_of(a), db = device_of(b);
    return da && db && *da == *db;
}

// f_bavail counts blocks free to unprivileged users, f_blocks all blocks, both in f_frsize units:
// 1000 free blocks of 4096 bytes give 4096000 bytes. Widened to 64 bits before multiplying.
std::optional<VolumeSpace> volume_space(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return VolumeSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                       static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

// Without a readable mount table the text is "", and list_drives then finds no drives; the other
// sources keep their defaults.
DriveSources system_drive_sources() {
    DriveSources s;
    s.mount_table = read_small_file("/proc/self/mounts").value_or("");
    s.user_home = user_home();
    return s;
}

std::vector<Drive> list_drives(const DriveSources& sources) {
    std::vector<Drive> drives;
    std::set<std::string> devices;
    std::istringstream lines(sources.mount_table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source, mount_point, type, options;
        // Lines with fewer than four fields are skipped; the dump and pass fields after them are
        // ignored.
        if (!(fields >> source >> mount_point >> type >> options)) continue;
        source = unescape(source);
        mount_point = unescape(mount_point);
        if (std::find(kSkipped.begin(), kSkipped.end(), type) != kSkipped.end() || read_only(options)) continue;
        const bool network = std::find(kNetwork.begin(), kNetwork.end(), type) != kNetwork.end();
        // Only /dev sources get duplicate removal, a removable check and a label.
        const bool block = source.starts_with("/dev/");
        // Only real storage: a disk, a share, or the container's own root.
        if (!network && !block && mount_point != "/") continue;
        // A device mounted twice (a bind mount) is one place.
        if (block && !devices.insert(source).second) continue;
        // Space is read at the mount point through the injected function; a mount whose space
        // cannot be read is left out.
        const auto space = sources.space(mount_point);
        if (!space) continue;
        Drive d;
        // "/" stays as it is, and other mount points gain a trailing "/": "/mnt/data" becomes
        // "/mnt/data/".
        d.path = mount_point.ends_with('/') ? mount_point : mount_point + "/";
        // Network comes first; a block device is "removable" only when its flag says so, and a
        // root mounted from a non-/dev source is "fixed".
        d.kind = network ? "network" : block && removable(source, sources.block_devices) ? "removable" : "fixed";
        d.label = block ? label_of(source, sources.labels) : "";
        d.free = space->free;
        d.total = space->total;
        drives.push_back(std::move(d));
    }
    return drives;
}

}  // namespace bc::platform
