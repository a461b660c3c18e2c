/*
 * Walks /proc to total the memory and CPU time of some processes and their descendants. Each
 * reading builds the tree anew, so it covers the processes alive at that moment. One that exits
 * between the listing and the reading adds zero, because an unreadable file comes back as empty
 * text. wait_idle compares successive CPU totals until the tree has gone quiet.
 */
#include "procstat.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "run.hpp"

namespace metricfeed::loadgen {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// Fields of /proc/PID/stat after the command name (which may hold spaces).
std::vector<std::string> stat_fields(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold ')', so only the last one ends it. Field 0 is then the state and
    // field 1 the parent's pid.
    size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Matches the name only at the start of a line and with its colon, so "Pss" finds neither
// "SwapPss:" nor "Pss_Anon:". A missing field gives 0.
int64_t kb_field(const std::string& text, const std::string& name) {
    size_t pos = text.find("\n" + name + ":");
    // The first line has no newline before it and needs its own test.
    if (pos == std::string::npos) pos = text.rfind(name + ":", 0) == 0 ? 0 : std::string::npos;
    if (pos == std::string::npos) return 0;
    pos = text.find(':', pos) + 1;
    return std::strtoll(text.c_str() + pos, nullptr, 10);
}

}  // namespace

std::vector<pid_t> process_tree(const std::vector<pid_t>& roots) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = pid_t(std::atoi(e->d_name));
            // Entries such as "self" or "meminfo" convert to 0.
            if (pid <= 0) continue;
            auto f = stat_fields(pid);
            if (f.size() > 1) children[pid_t(std::atoi(f[1].c_str()))].push_back(pid);
        }
        closedir(d);
    }
    std::vector<pid_t> tree;
    std::vector<pid_t> todo = roots;
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        // A root may also descend from another root; its usage must be summed once.
        if (std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
        if (access(("/proc/" + std::to_string(p)).c_str(), F_OK) != 0) continue;
        tree.push_back(p);
        for (pid_t c : children[p]) todo.push_back(c);
    }
    return tree;
}

Memory read_memory(const std::vector<pid_t>& roots) {
    Memory m;
    for (pid_t pid : process_tree(roots)) {
        std::string base = "/proc/" + std::to_string(pid);
        std::string status = read_file(base + "/status");
        m.rss_kb += kb_field(status, "VmRSS");
        m.hwm_kb += kb_field(status, "VmHWM");
        m.pss_kb += kb_field(read_file(base + "/smaps_rollup"), "Pss");
        ++m.processes;
    }
    return m;
}

double cpu_seconds(const std::vector<pid_t>& roots) {
    static const double kTick = double(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t pid : process_tree(roots)) {
        auto f = stat_fields(pid);
        // utime and stime are fields 14 and 15 of stat; here 11 and 12 (0-based after the name).
        if (f.size() > 12) total += double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()));
    }
    return total / kTick;
}

double machine_busy_seconds() {
    static const double kTick = double(sysconf(_SC_CLK_TCK));
    std::istringstream line(read_file("/proc/stat"));
    std::string cpu;
    line >> cpu;
    double busy = 0;
    long long v = 0;
    // Stops after the eighth field, as the guest times that follow are already part of user and
    // nice.
    for (int i = 0; line >> v && i < 8; ++i)
        if (i != 3 && i != 4) busy += double(v);  // idle and iowait are fields 4 and 5
    return busy / kTick;
}

bool wait_idle(const std::vector<pid_t>& roots, double limit_s) {
    int64_t end = now_us() + int64_t(limit_s * 1e6);
    double last = cpu_seconds(roots);
    while (now_us() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double cpu = cpu_seconds(roots);
        // 0.01 s of CPU in a 0.5 s pause is 2 % of one core.
        if (cpu - last < 0.01) return true;
        last = cpu;
    }
    return false;
}

}  // namespace metricfeed::loadgen
