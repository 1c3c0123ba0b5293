#include "parlune/platform/processors.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace parlune {
namespace {

std::size_t affinityCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());  // more CPUs than a cpu_set_t holds
  }
  return CPU_COUNT(&set);
}

std::string firstLine(const std::string& file) {
  std::ifstream stream(file);
  std::string line;
  std::getline(stream, line);
  return line;
}

// A cgroup's folder under `mount` and those of its ancestors: a quota on any
// of them limits the process. Trying the mount's root too covers a container
// whose own cgroup is mounted there while /proc names its path on the host.
std::vector<std::string> cgroupFolders(const std::string& mount, std::string path) {
  std::vector<std::string> folders;
  while (!path.empty() && path != "/") {
    folders.push_back(mount + path);
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  folders.push_back(mount);
  return folders;
}

bool listsController(std::string_view controllers, std::string_view wanted) {
  while (!controllers.empty()) {
    const std::string_view name = controllers.substr(0, controllers.find(','));
    if (name == wanted) return true;
    controllers.remove_prefix(std::min(name.size() + 1, controllers.size()));
  }
  return false;
}

// A cgroup's quota as cpu.max text.
std::string cpuMax(const std::string& folder) { return firstLine(folder + "/cpu.max"); }

// Version 1 keeps quota and period apart, and writes no quota as -1, which
// is no quota to processorsInQuota too.
std::string cfsQuota(const std::string& folder) {
  return firstLine(folder + "/cpu.cfs_quota_us") + " " + firstLine(folder + "/cpu.cfs_period_us");
}

struct CpuHierarchy {
  std::string mount;
  std::string (*quotaText)(const std::string& folder);
};

// The hierarchy that limits CPU time among those a process's cgroup list
// names by their controllers; cgroup v2's names none.
std::optional<CpuHierarchy> cpuHierarchy(std::string_view controllers) {
  if (controllers.empty()) return CpuHierarchy{"/sys/fs/cgroup", cpuMax};
  if (listsController(controllers, "cpu")) return CpuHierarchy{"/sys/fs/cgroup/cpu", cfsQuota};
  return std::nullopt;
}

// The lowest CPU quota over the process's cgroups, in processors. Lines of
// /proc/self/cgroup read "id:controllers:path".
std::optional<std::size_t> quotaProcessors() {
  std::optional<std::size_t> lowest;
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; std::getline(self, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const auto hierarchy = cpuHierarchy(std::string_view(line).substr(first + 1, second - first - 1));
    if (!hierarchy) continue;
    for (const std::string& folder : cgroupFolders(hierarchy->mount, line.substr(second + 1))) {
      const std::optional<std::size_t> quota = processorsInQuota(hierarchy->quotaText(folder));
      if (quota && (!lowest || *quota < *lowest)) lowest = quota;
    }
  }
  return lowest;
}

}  // namespace

std::size_t usableProcessorCount() {
  const std::size_t cpus = std::max<std::size_t>(affinityCount(), 1);
  const std::optional<std::size_t> quota = quotaProcessors();
  return quota ? std::min(cpus, *quota) : cpus;
}

}  // namespace parlune
