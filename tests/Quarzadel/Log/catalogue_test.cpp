#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "LogTestSupport.h"
#include "Platform/Concurrency/BlockingWait.h"
#include "Platform/Dispatch/VirtualRuntime.h"
#include "Platform/Log/SystemLog.h"
#include "Platform/Time/HostClock.h"
#include "Quarzadel/App/AppInfo.h"
#include "Quarzadel/Log/Log.h"
#include "Quarzadel/Log/SessionLog.h"
#include "Quarzadel/Studio/PublisherBitrateStrategy.h"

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
  std::string category = "StudioEngine";  // the caller's file, and so the session log's category
};
#define ENTRY(call, ...) \
  Golden { [&](F f) { Log::call; }, __VA_ARGS__ }
// A row written from the caller's own file, named by its category.
#define ROW(category, call, message) \
  Golden { [&](F f) { Log::call; }, message, false, category }
#define PATTERN(category, call, message) \
  Golden { [&](F f) { Log::call; }, message, true, category }

// The publisher's bit-rate strategy, fed reports until it has taken one step of
// the given kind: its own call writes the line, under its own category.
void stepBitrateStrategy(BitrateController::Adjustment kind) {
  using Adjustment = BitrateController::Adjustment;
  const int64_t start = kind == Adjustment::recovered ? 2600000 : 2867200;
  PublisherBitrateStrategy strategy(2867200, 96000, start, {});
  medley::NetworkMonitorReport report;
  report.currentBytesOutPerSecond = kind == Adjustment::recovered ? 300000 : 262000;
  report.currentQueueBytesOut = kind == Adjustment::congested ? 524000 : kind == Adjustment::fallingBehind ? 1700000 : 1000;
  const auto event = kind == Adjustment::congested ? medley::NetworkMonitorEvent::publishInsufficientBWOccured(report)
                                                   : medley::NetworkMonitorEvent::status(report);
  auto runtime = platform::VirtualRuntime::make();
  for (int i = 0; i < (kind == Adjustment::recovered ? 15 : 1); ++i)
    platform::blockingWait(strategy.adjustBitRate(event, nullptr), runtime->mainQueue());
}

class CatalogueTest : public ::testing::Test {
 protected:
  void expectGoldens(const std::string& level, const std::vector<Golden>& rows) {
    for (const auto& row : rows) row.write(("/src/Quarzadel/" + row.category + ".cpp").c_str());
    const auto session = logs_.sessionLines();
    const auto system = logs_.entries();
    logs_.clearSystem();
    ASSERT_EQ(session.size(), sessionLines_ + rows.size());
    ASSERT_EQ(system.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k, ++sessionLines_) {
      const auto& [write, message, pattern, category] = rows[k];
      const auto& entry = system[k];
      EXPECT_EQ(entry.type, level == "INFO" ? LogType::info : LogType::error) << message;
      EXPECT_EQ(entry.subsystem + "/" + entry.category, "quarzadel.mac/app");
      const std::string prefix =
          "[" + level + "] [" + std::filesystem::path(category).filename().string() + "] ";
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

// Every entry of the catalogue with its sentence, level, system-log type and the
// category of its caller: the texts are fixed, so any changed character fails.
TEST_F(CatalogueTest, EveryEntryWritesItsOneSentence) {
  enum class Share { display, window, application };
  struct Stats {
    int uploadKbps = 2834;
    std::string codec = "H.264";
    int targetKbps = 2867;
    double fps = 29.97;
    int queuedKB = 12;
  };
  StreamConfig hd, small;
  small.resolution = StreamConfig::Resolution::hd720;
  const double hostNow = platform::HostClock::shared()->nowSeconds();
  const std::string host = R"(host=\d+\.\d{3})";
  expectGoldens("INFO", {
    {[&](F f) {
       defaults_->set("BaseURL", "https://app.quarzadel.com/studio");
       Log::appLaunched(f);
     },
     "Quarzadel for Mac " + appVersion() + " (" + appBuild() + ") launched on " + systemDescription() +
         "; web app https://app.quarzadel.com/studio",
     false, "main"},
    ROW("Shell/WebViewController", appLinkOpensStudio("live_ab12cd34", f), "App link: Studio for live_ab12cd34"),
    ROW("Shell/Updates", installingWaitingUpdate(f), "Stream ended: installing the waiting update"),
    ROW("Shell/Updates", updateWaitsForStreamEnd("2.1.0", f), "Update 2.1.0 waits until the stream ends"),
    ROW("Shell/Updates", updateCheckFinished({"2.1.0", "2.0.9"}, f), "Update check: 2.1.0 available"),
    ROW("Shell/Updates", updateCheckFinished({}, f), "Update check: no items available"),
    PATTERN("Shell/ScenarioRunner", scenarioLoaded(5, f), R"(Scenario: 5 steps, t0 )" + host),
    PATTERN("Shell/ScenarioRunner", scenarioStep(2.5, "camera", "B", f), R"(Scenario step @2\.5s )" + host + ": camera:B"),
    PATTERN("Shell/ScenarioRunner", scenarioStep(4, "stop", std::nullopt, f), R"(Scenario step @4\.0s )" + host + ": stop"),
    ROW("Shell/DebugScenario", appScenarioStep(0.25, "click", "#start", f), "App scenario @0.25s: click #start"),
    {[&](F f) {
       defaults_->set("SnapshotDir", "/tmp/snapshots");
       Log::snapshotsWritten("studio", f);
     },
     "Snapshots written: studio → /tmp/snapshots", false, "Shell/DebugSnapshots"},
    ROW("Studio/StudioEngine", studioOpened("Town Hall", false, f), "Studio opened for \"Town Hall\" (event)"),
    ROW("Studio/StudioEngine", studioOpened("Rehearsal", true, f), "Studio opened for \"Rehearsal\" (test)"),
    ROW("Studio/StudioEngine", permissions("granted", "denied", f), "Permissions: camera granted, microphone denied"),
    ROW("Studio/StudioEngine", permissionsChanged("denied", "granted", f),
        "Permissions changed: camera denied, microphone granted"),
    ROW("Studio/StudioEngine", switchingCamera("Desk Webcam", f), "Switching camera to Desk Webcam"),
    ROW("Studio/StudioEngine", switchingMicrophone("USB Microphone", f), "Switching microphone to USB Microphone"),
    ROW("Studio/StudioEngine", muteChanged(true, f), "Muted"),
    ROW("Studio/StudioEngine", muteChanged(false, f), "Unmuted"),
    ROW("Studio/StudioEngine", cameraAvailableAgain("Desk Webcam", f), "Camera available again: Desk Webcam"),
    ROW("Studio/StudioEngine", sourceBack("Desk Webcam", f), "Desk Webcam is back: putting it on air again"),
    ROW("Studio/StudioEngine", sourceSuspendedWaiting("Built-in Camera", f), "Built-in Camera is suspended: waiting for it"),
    ROW("Studio/StudioEngine", reopening("USB Microphone", f), "Reopening USB Microphone"),
    ROW("Studio/StudioEngine", studioClosed(f), "Studio closed"),
    ROW("Studio/RTMPPublisher", publishRequested("rtmp://ingest.example/live", "abcd12", hd, f),
        "Publish requested: rtmp://ingest.example/live/abcd12 1920x1080@30"),
    ROW("Studio/RTMPPublisher", encoderConfigured(StreamConfig::VideoCodec::hevc, small, 4'000'000, false, f),
        "Encoder: HEVC 1280x720@30 ABR 4000 kbps, audio 96 kbps"),
    ROW("Studio/RTMPPublisher", publishing(2, 1.234, f), "Publishing (attempt 2, 1.23 s)"),
    ROW("Studio/RTMPPublisher", uploadStats(Stats{}, 0.36, f),
        "Upload 2834 kbps · H.264 2867 kbps · 29 fps · 12 KB queued (0.4 s)"),
    ROW("Studio/RTMPPublisher", debugVideoBitrate(2'500'999, f), "Debug: video bitrate → 2500 kbps"),
    ROW("Studio/RTMPPublisher", livePeriodPictures(812, 809, 3, f), "Live period's pictures: 812 made, 809 sent, 3 dropped"),
    {[](F) { stepBitrateStrategy(BitrateController::Adjustment::recovered); },
     "Uplink recovered: video bitrate 2600 → 2867 kbps (upload 2400 kbps, 0 KB queued)", false, "Studio/RTMPPublisher"},
    ROW("Studio/RTMPPublisher", networkChanged(true, f), "Network available"),
    ROW("Studio/RTMPPublisher", networkChanged(false, f), "Network unavailable"),
    ROW("Studio/RTMPPublisher", publishStoppedByUser(f), "Publish stopped by user"),
    ROW("Studio/LocalRecorder", recordingCopy("/v/Town Hall 2026-12-05 15.30.38.mp4", false, 16'000'000, f),
        "Recording a copy to Town Hall 2026-12-05 15.30.38.mp4 (H.264 16 Mbps)"),
    ROW("Studio/LocalRecorder", recordingFinished(true, "/v/Town Hall.mp4", std::nullopt, 0, f),
        "Recording saved: Town Hall.mp4  dropped=0"),
    ROW("Studio/LocalRecorder", recordingFinished(false, "/v/Town Hall.mp4", LogError("disk full"), 3, f),
        "Recording failed: Town Hall.mp4 disk full dropped=3"),
    ROW("Capture/CameraCapture", cameraStarted("Desk Webcam", "1280x720 NV12 30 fps", f),
        "Camera started: Desk Webcam [1280x720 NV12 30 fps]"),
    ROW("Capture/CameraCapture", cameraReconfigured("Desk Webcam", "1920x1080 MJPEG 30 fps", f),
        "Camera Desk Webcam reconfigured: 1920x1080 MJPEG 30 fps"),
    ROW("Capture/DeviceCatalog", cameraSuspensionChanged("FaceTime HD Camera", true, f),
        "Camera FaceTime HD Camera suspended (lid closed or cover shut)"),
    ROW("Capture/DeviceCatalog", cameraSuspensionChanged("FaceTime HD Camera", false, f),
        "Camera FaceTime HD Camera resumed"),
    ROW("Capture/MicCapture", microphoneStarted("USB Microphone", 2, f), "Microphone started: USB Microphone (2 ch)"),
    ROW("Program/ProgramAudio", microphoneOnAir("USB Microphone", f), "Microphone on air: USB Microphone"),
    // A start 100 s ago, read when the entry runs: 100000 ms and what the call took.
    PATTERN("Program/ProgramVideo", videoPipelineWarmedUp(hostNow - 100, f), R"(Video pipeline warmed up in 1000\d\d ms)"),
    ROW("Program/ProgramVideo", slowProgramRender(0.0519, std::nullopt, false, f), "Slow program render: 51 ms (slate)"),
    ROW("Program/ProgramVideo", slowProgramRender(0.07, std::string("Desk Webcam"), true, f),
        "Slow program render: 70 ms (Desk Webcam, dissolving)"),
    ROW("Program/ProgramVideo", onAir("Desk Webcam", f), "On air: Desk Webcam"),
    ROW("Program/ProgramVideo", programBackOnLiveFrames(100.5, 100.0, "Desk Webcam", f),
        "Program back on live frames after 500 ms (Desk Webcam)"),
    ROW("Program/ProgramVideo", sourceReopening("Desk Webcam", f), "Desk Webcam didn't resume by itself: reopening it"),
    ROW("Capture/ScreenShare", screenShareStarted(Share::window, 1512.7, 982.2, f),
        "Screen share started: Shared Window 1512x982 pt"),
    ROW("Capture/ScreenShare", screenShareStarted(Share::display, 1920, 1080, f),
        "Screen share started: Shared Screen 1920x1080 pt"),
    ROW("Capture/ScreenShare", screenShareChanged(Share::application, f), "Screen share changed: Shared App"),
    ROW("Capture/ScreenShare", screenShareStartedSynthetic(f), "Screen share started (synthetic)"),
    ROW("Capture/ScreenShare", screenShareEnded(std::nullopt, f), "Screen share ended"),
    ROW("Capture/ScreenShare", screenShareEnded("the window closed", f), "Screen share ended: the window closed"),
  });
  expectGoldens("WARN", {
    ROW("Capture/DeviceCatalog", couldNotWatchSystemInput(-50, f), "Could not watch the system input device (-50)"),
    ROW("Capture/CameraCapture", cameraFailure("Desk Webcam was disconnected.", f),
        "Camera failure: Desk Webcam was disconnected."),
    ROW("Capture/CameraCapture", cameraSessionInterrupted(std::string("Desk Webcam"), f),
        "Camera session interrupted: Desk Webcam"),
    ROW("Studio/StudioEngine", cameraSuspended("FaceTime HD Camera", f), "Camera suspended: FaceTime HD Camera"),
    ROW("Shell/ScenarioRunner", scenarioNoCameraMatches("zoom", f), "Scenario: no camera matches zoom"),
    ROW("Shell/ScenarioRunner", scenarioNoCameraMatches(std::nullopt, f), "Scenario: no camera matches "),
    ROW("Shell/ScenarioRunner", scenarioNoMicrophoneMatches("usb", f), "Scenario: no microphone matches usb"),
    ROW("Shell/ScenarioRunner", scenarioNoSyntheticCameraMatches(std::nullopt, f),
        "Scenario: no synthetic camera matches "),
    ROW("Shell/ScenarioRunner", scenarioUnknownAction("jump", f), "Scenario: unknown action jump"),
    ROW("Shell/DebugScenario", appScenarioUnknownAction("fly", f), "App scenario: unknown action fly"),
    ROW("Shell/DebugSnapshots", snapshotFailed(std::nullopt, f), "Snapshot failed: ?"),
    ROW("Capture/MicCapture", microphoneFailure("", f), "Microphone failure: "),
    ROW("Shell/NativeBridge", bridgeCallFromUnexpectedOrigin("evil.example", f),
        "Bridge call from unexpected origin evil.example"),
    ROW("Studio/RTMPPublisher", hevcStalledSwitchingToH264(f), "HEVC output stalled; switching to H.264"),
    {[](F) { stepBitrateStrategy(BitrateController::Adjustment::congested); },
     "Uplink congested: video bitrate 2867 → 2007 kbps (upload 2096 kbps, 511 KB queued)", false,
     "Studio/RTMPPublisher"},
    {[](F) { stepBitrateStrategy(BitrateController::Adjustment::fallingBehind); },
     "Upload falling behind: video bitrate 2867 → 2007 kbps (upload 2096 kbps, 1660 KB queued)", false,
     "Studio/RTMPPublisher"},
    ROW("Capture/ScreenShare", screenShareFailed(LogError("X server went away"), f),
        "Screen share failed: X server went away"),
    ROW("Capture/ScreenShare", changingSharedContentFailed(LogError("window gone"), f),
        "Changing the shared content failed: window gone"),
    ROW("Capture/ScreenShare", screenPickerFailed(LogError("no display"), f), "Screen picker failed: no display"),
    ROW("Studio/StudioEngine", noCameraAvailableSuspended("FaceTime HD Camera", f),
        "No camera available: FaceTime HD Camera is suspended (lid closed?)"),
    ROW("Studio/StudioEngine", noCameraAvailable(f), "No camera available"),
    ROW("Studio/StudioEngine", onAirCameraStalled("Desk Webcam", f), "On-air camera stalled: Desk Webcam"),
    ROW("Studio/StudioEngine", onAirCameraFailed("Desk Webcam", "Desk Webcam was disconnected.", f),
        "On-air camera failed: Desk Webcam: Desk Webcam was disconnected."),
    ROW("Studio/StudioEngine", onAirMicrophoneStalled("USB Microphone", f), "On-air microphone stalled: USB Microphone"),
    ROW("Shell/WebViewController",
        pageFailedToLoad("NSURLErrorDomain", -1009, "The Internet connection appears to be offline.", f),
        "Page failed to load: NSURLErrorDomain -1009 The Internet connection appears to be offline."),
    ROW("Shell/WebViewController", webContentProcessTerminated(f), "Web content process terminated; reloading"),
    ROW("Studio/LocalRecorder", recordingDroppingSound("/v/Town Hall.mp4", f),
        "Recording behind, dropping sound: Town Hall.mp4"),
    ROW("Studio/LocalRecorder", recordingDroppedSound("/v/Town Hall.mp4", 1500, f),
        "Recording dropped sound: Town Hall.mp4 1500 ms"),
  });
  expectGoldens("ERROR", {
    ROW("Studio/StudioEngine", couldNotStartLocalRecording(LogError("No space left on device"), f),
        "Couldn't start the local recording: No space left on device"),
    ROW("Studio/LocalRecorder", recordingFailedToStart(std::nullopt, f), "Recording failed to start: ?"),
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
