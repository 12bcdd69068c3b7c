#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "LogTestSupport.h"
#include "Platform/Log/SystemLog.h"
#include "Quarzadel/App/AppInfo.h"
#include "Quarzadel/Log/Log.h"
#include "Quarzadel/Log/SessionLog.h"

namespace quarzadel {
namespace {

using platform::LogType;

constexpr const char* kEngine = "/src/Quarzadel/Studio/StudioEngine.cpp";

std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// One catalogue entry, written from StudioEngine.cpp, and its message. The session
// log gets "[LEVEL] [StudioEngine] message" and the system log the message under
// "quarzadel.mac"/"app", at the info type for INFO and the error type otherwise.
using F = const char*;
struct Golden {
  std::function<void(F file)> write;
  std::string message;
  bool pattern = false;  // `message` is a regular expression
};
#define ENTRY(call, ...) \
  Golden { [&](F f) { Log::call; }, __VA_ARGS__ }

class CatalogueTest : public ::testing::Test {
 protected:
  void expectGoldens(const std::string& level, const std::vector<Golden>& rows) {
    for (const auto& row : rows) row.write("/src/Quarzadel/Studio/StudioEngine.cpp");
    const auto session = logs_.sessionLines();
    const auto system = logs_.entries();
    logs_.clearSystem();
    ASSERT_EQ(session.size(), sessionLines_ + rows.size());
    ASSERT_EQ(system.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k, ++sessionLines_) {
      const auto& [write, message, pattern] = rows[k];
      const auto& entry = system[k];
      EXPECT_EQ(entry.type, level == "INFO" ? LogType::info : LogType::error) << message;
      EXPECT_EQ(entry.subsystem + "/" + entry.category, "quarzadel.mac/app");
      const std::string prefix = "[" + level + "] [StudioEngine] ";
      if (pattern) {
        EXPECT_TRUE(std::regex_match(session[sessionLines_], std::regex(quoted(prefix) + message)))
            << session[sessionLines_];
        EXPECT_TRUE(std::regex_match(entry.message, std::regex(message))) << entry.message;
      } else {
        EXPECT_EQ(session[sessionLines_], prefix + message);
        EXPECT_EQ(entry.message, message);
      }
    }
  }

  testing::ScopedDefaults defaults_;
  testing::LogCapture logs_{"catalogue/key"};
  size_t sessionLines_ = 0;
};

// One row for each way an entry shapes its values: defaults read at the call,
// masking, cutting to characters, rounding down, file names, absent values.
TEST_F(CatalogueTest, EntriesShapeTheirValues) {
  std::string arrows;  // characters, not bytes: 80 arrows are 240 bytes
  for (int i = 0; i < 100; ++i) arrows += "→";
  const std::string launched =
      quoted("Quarzadel for Mac " + appVersion() + " (" + appBuild() + ") launched on " + systemDescription());
  StreamConfig hd, small;
  hd.frameRate = 29.97;
  small.resolution = StreamConfig::Resolution::hd720;
  expectGoldens("INFO", {
    {[&](F f) {
       defaults_->set("BaseURL", "http://127.0.0.1:8080/app");
       Log::appLaunched(f);
     },
     launched + quoted("; web app http://127.0.0.1:8080/app"), true},
    ENTRY(scenarioStep(3.0, "camera", "FaceTime", f), R"(Scenario step @3\.0s host=\d+\.\d{3}: camera:FaceTime)", true),
    ENTRY(appScenarioStep(1.5, "type", arrows, f), "App scenario @1.5s: type " + arrows.substr(0, 240)),
    ENTRY(publishRequested("rtmps://ingest.example:443/live", "abcd1234567890123456", hd, f),
          "Publish requested: rtmps://ingest.example:443/live/abcd…56 1920x1080@29"),
    ENTRY(publishRequested("rtmp://host:s3cret@ingest.example/live?token=t0k3n", "abcd1234567890123456", hd, f),
          "Publish requested: rtmp://ingest.example/live?token=***/abcd…56 1920x1080@29"),
    ENTRY(encoderConfigured(StreamConfig::VideoCodec::h264, small, 2'499'999, true, f),
          "Encoder: H.264 1280x720@30 CBR 2499 kbps, audio 96 kbps"),
    ENTRY(recordingCopy("/home/host/Videos/Town hall 2026.mp4", true, 10'000'000, f),
          "Recording a copy to Town hall 2026.mp4 (HEVC 10 Mbps)"),
  });
  expectGoldens("WARN", {
    ENTRY(cameraSessionInterrupted(std::nullopt, f), "Camera session interrupted: ?"),
    ENTRY(snapshotFailed(std::make_error_code(std::errc::permission_denied), f),
          "Snapshot failed: Permission denied"),
  });
  expectGoldens("ERROR", {
    ENTRY(couldNotStartLocalRecording(std::make_exception_ptr(std::runtime_error("No space left")), f),
          "Couldn't start the local recording: No space left"),
  });
}

TEST_F(CatalogueTest, ADisabledSystemLogTypeStillReachesTheSessionLog) {
  struct NothingEnabled : platform::SystemLogSink {
    bool isEnabled(LogType) const override { return false; }
    void write(LogType, std::string_view, std::string_view, std::string_view) override { ++writes; }
    int writes = 0;
  };
  auto sink = std::make_shared<NothingEnabled>();
  auto previous = platform::SystemLog::setSink(sink);
  Log::cameraFailure("unplugged", "/src/CameraCapture.cpp");
  Log::studioClosed(kEngine);
  platform::SystemLog::setSink(previous);
  EXPECT_EQ(sink->writes, 0);
  EXPECT_EQ(logs_.sessionLines(), (std::vector<std::string>{"[WARN] [CameraCapture] Camera failure: unplugged",
                                                         "[INFO] [StudioEngine] Studio closed"}));
}

}  // namespace
}  // namespace quarzadel
