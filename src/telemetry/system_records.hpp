#pragma once
// The base of every telemetry record: its kind, serialised first as the kind's name.

#include <boost/describe.hpp>

namespace rigd::telemetry {

enum class SystemType { CPU, DMI, GPU, NETWORK, RAM, SSD, IP };
BOOST_DESCRIBE_ENUM(SystemType, CPU, DMI, GPU, NETWORK, RAM, SSD, IP)

// Derived records repeat `system_type` as their first member (with their own kind as its initial value), so
// the one declaration gives the member order of the JSON form.
struct SystemDTO {
    SystemType system_type = SystemType::CPU;
};
BOOST_DESCRIBE_STRUCT(SystemDTO, (), (system_type))

}  // namespace rigd::telemetry
