#pragma once
// The computer's disks as places for the models folder: which volume a path
// lies on, and the mounted filesystems worth suggesting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bc::platform {

namespace fs = std::filesystem;

// True when both paths lie on one volume (the same device, for a path that
// does not exist yet its nearest existing parent's); false when either
// cannot be told.
bool same_volume(const fs::path& a, const fs::path& b);

struct VolumeSpace {
    std::uint64_t free = 0;   // for this user
    std::uint64_t total = 0;
};
std::optional<VolumeSpace> volume_space(const fs::path& path);

struct Drive {
    std::string path;   // the volume's root, ending in the separator
    std::string kind;   // "fixed", "removable" or "network"
    std::string label;  // "" without one
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

// What the drive list reads; tests give fixtures, the program the system's.
struct DriveSources {
    std::string mount_table;                           // the text of /proc/self/mounts
    fs::path labels = "/dev/disk/by-label";            // links named by label, to devices
    fs::path block_devices = "/sys/class/block";       // each device's "removable" flag
    std::function<std::optional<VolumeSpace>(const fs::path&)> space = volume_space;
    std::optional<fs::path> user_home;                 // the user's own folder, when known
};
DriveSources system_drive_sources();

// Writable real filesystems in mount-table order, one per device; pseudo and
// memory filesystems, read-only mounts and those whose space cannot be read
// are left out.
std::vector<Drive> list_drives(const DriveSources& sources);

}  // namespace bc::platform
