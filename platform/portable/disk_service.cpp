// The disk service in place for this run, and its last refusal.  Whether a
// drive needs it is each system's question (platform/<system>/raw_disk.cpp).
#include "platform/disk_service.h"

namespace platform {
namespace {

std::shared_ptr<DiskService>& service_in_place() {
    static std::shared_ptr<DiskService> service;
    return service;
}

std::string& last_problem() {
    static std::string problem;
    return problem;
}

}  // namespace

void use_disk_service(std::shared_ptr<DiskService> service) { service_in_place() = std::move(service); }

std::shared_ptr<DiskService> disk_service() { return service_in_place(); }

const std::string& disk_service_problem() { return last_problem(); }

void note_disk_service_problem(const std::string& problem) { last_problem() = problem; }

}  // namespace platform
