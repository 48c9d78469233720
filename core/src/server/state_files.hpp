#pragma once
// The part of the state answer made from the settings, catalog.json and the
// model folders, kept with the exact bytes it was made from: every request
// still reads those files, and the part is made again whenever a byte differs.

#include <memory>
#include <mutex>

namespace bc {

struct StateFiles;  // made and read by the state route only

class StateFilesCache {
public:
    std::shared_ptr<const StateFiles> get() const;
    void put(std::shared_ptr<const StateFiles> files);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const StateFiles> last_;
};

}  // namespace bc
