#pragma once
// Who looks at jobs and results. The owner sees everything because of what
// the caller is, never because of a name: a key cannot pass for the owner.

#include <string>
#include <string_view>

namespace bc {

// The owner's own name on the jobs and library entries it makes.
inline constexpr std::string_view kOwnerName = "owner";

class Viewer {
public:
    static Viewer owner() { return Viewer(std::string(kOwnerName), true); }
    static Viewer key(std::string name) { return Viewer(std::move(name), false); }

    // What a job or library entry made by this viewer records as its `owner`.
    const std::string& name() const { return name_; }
    bool sees_all() const { return sees_all_; }

private:
    Viewer(std::string name, bool sees_all) : name_(std::move(name)), sees_all_(sees_all) {}
    std::string name_;
    bool sees_all_;
};

}  // namespace bc
