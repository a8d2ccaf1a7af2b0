#pragma once
// The records of the storage routes: the two request bodies, one drive of the list, and the answers. Plain
// values; safe to copy between threads.

#include <boost/describe.hpp>
#include <string>
#include <vector>

namespace rigd::storage {

// POST /mount. `password` only ever feeds sudo's standard input: the request log masks it and nothing keeps it.
struct MountSSDDTO {
    std::string device_name;  // a "device" of the list as GET /ssds shows it at that moment
    std::string password;
};
BOOST_DESCRIBE_STRUCT(MountSSDDTO, (), (device_name, password))

// POST /unmount, the same two fields.
struct UnMountSSDDTO {
    std::string device_name;
    std::string password;
};
BOOST_DESCRIBE_STRUCT(UnMountSSDDTO, (), (device_name, password))

// One drive the service may use for the scratch volume.
struct SSDEntry {
    std::string device;        // kernel name (nvme1n1), or under WSL the Windows device id (\\.\PHYSICALDRIVE2)
    std::string model;         // model text, or the Windows caption
    std::string size;          // as lsblk prints it ("3.6T"), or under WSL units of 10^9 bytes ("1000.2GB")
    std::string type;          // lsblk's device type ("disk"), or "NVMe" under WSL
    std::string mount_status;  // "mounted" or "unmounted"
};
BOOST_DESCRIBE_STRUCT(SSDEntry, (), (device, model, size, type, mount_status))

struct SSDList {
    std::vector<SSDEntry> ssds;
};
BOOST_DESCRIBE_STRUCT(SSDList, (), (ssds))

struct StorageMessage {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(StorageMessage, (), (message))

}  // namespace rigd::storage
