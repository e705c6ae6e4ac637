// The disk service in place for this run.  Whether a drive needs it is each
// system's question (platform/<system>/raw_disk.cpp).
#include "platform/disk_service.h"

namespace platform {
namespace {

// What the program put in place at its start: a setting of the run, not a
// result; why the service refused a call comes back with that call.
std::shared_ptr<DiskService>& service_in_place() {
    static std::shared_ptr<DiskService> service;
    return service;
}

}  // namespace

void use_disk_service(std::shared_ptr<DiskService> service) { service_in_place() = std::move(service); }

std::shared_ptr<DiskService> disk_service() { return service_in_place(); }

}  // namespace platform
