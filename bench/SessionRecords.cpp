/*
 * Writes repeatable Claude Code session records. A fixed-seed generator drives six status-line
 * updates per session through StatusLine::updateRecord. Each finished record's JSON goes to a file
 * named after its session, and the file's time is set back to the last update.
 */
#include "SessionRecords.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "claude/StatusLine.hpp"

namespace pellux::bench::SessionRecords {

void write(const Env& env, double now, int count) {
    std::mt19937 random(7);
    for (int i = 0; i < count; ++i) {
        // The start lies one hour plus r before `now`, with r below eight days less two hours. The
        // six 600 s replies add one hour, so the last update falls at `now` minus r; r = 0 gives
        // `now`.
        double t = now - static_cast<double>(random() % (8 * 86400 - 7200)) - 3600;
        std::optional<SessionRecord> rec;
        double cost = 0;
        for (int reply = 0; reply < 6; ++reply) {
            cost += (random() % 1000) / 1000.0;
            t += 600;
            StatusLine::Info info;
            info.sessionID = "session-" + std::to_string(i);
            info.project = "project-" + std::to_string(i % 17);
            info.model = "Opus 4.1";
            info.cost = cost;
            info.ctx = static_cast<double>(random() % 100);
            info.limits["five_hour"] = {static_cast<double>(random() % 100), static_cast<std::int64_t>(t + 7200)};
            info.limits["seven_day"] = {static_cast<double>(random() % 100), static_cast<std::int64_t>(t + 400000)};
            info.version = "2.1.90";
            // Each update is fed the record built so far, so cost and limits follow one session
            // across its replies.
            rec = StatusLine::updateRecord(rec, info, t);
        }
        const auto url = env.sessionsDir() / ("session-" + std::to_string(i) + ".json");
        std::filesystem::create_directories(url.parent_path());
        std::ofstream(url) << rec->json().dump();
        std::filesystem::last_write_time(url, std::filesystem::file_time_type::clock::now() -
                                                  std::chrono::seconds(static_cast<long>(now - t)));
    }
}

} // namespace pellux::bench::SessionRecords
