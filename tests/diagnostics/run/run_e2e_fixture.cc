/*
 * Runs the command with short default phases and turns the frames.csv it leaves into typed rows,
 * so that tests compare numbers and not text.
 */
#include "tests/diagnostics/run/run_e2e_fixture.h"

#include <sstream>

#include "tests/support/files.h"

namespace pelio::test {

plat::Dict shortPhases() {
  return {{"warmupSeconds", 0.3}, {"motionSeconds", 1.0}, {"settleSeconds", 0.2}, {"idleSeconds", 0.3}};
}

std::vector<FrameRow> parseFrames(const std::string& csv) {
  std::vector<FrameRow> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string field;
    std::istringstream fields(line);
    while (std::getline(fields, field, ',')) f.push_back(field);
    // getline() yields no field after a final comma, so a row with an empty last column would come
    // out as 15 fields without this.
    if (!line.empty() && line.back() == ',') f.push_back("");
    EXPECT_EQ(f.size(), 16u) << line;
    // Stops before the indexing below could run past the fields; the rows read so far are still
    // returned.
    if (f.size() != 16) break;
    auto i64 = [&](int n) { return std::stoll(f[n]); };
    auto u64 = [&](int n) { return std::stoull(f[n]); };
    rows.push_back({i64(0), i64(1), i64(2), u64(3), u64(4), u64(5), u64(6), u64(7), u64(8), i64(9), i64(10), i64(11),
                    i64(12), i64(13), f[14], f[15]});
  }
  return rows;
}

plat::Value RunE2ETest::runCommand(plat::Dict args, const std::string& id) {
  for (const auto& [k, v] : shortPhases())
    if (!args.contains(k)) args[k] = v;
  if (!args.contains("vd")) args["vd"] = hiDPIDisplay();
  return runCommandFile("run", args, id, 60);
}

std::vector<FrameRow> RunE2ETest::frames(const std::string& id) const {
  return parseFrames(readFile(resultsDir(id) / "frames.csv"));
}

}  // namespace pelio::test
