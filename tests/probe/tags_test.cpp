// When, where and as what a clip was recorded: the date and place texts, and what the probe reads
// from phone clips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "AVProbe.h"
#include "fixture_names.h"

namespace fx = qv::fixtures;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kJuly14At1030Utc = 1563100200;  // 2019-07-14T10:30:00Z

std::string Fixture(std::string_view name) { return std::string(QV_FIXTURE_DIR) + "/" + std::string(name); }

}  // namespace

TEST(MediaTagsText, DatesAreReadWithTheirZoneAndWrittenBack) {
  struct TCase {
    const char* Text;
    bool Accepted;
    int64_t Seconds;
    int Zone;
    bool HasZone;
    const char* Written;  // FormatIsoDateTime of what was read
  };
  const TCase cases[] = {
      {"2019-07-14T12:30:00+02:00", true, kJuly14At1030Utc, 120, true, "2019-07-14T12:30:00+02:00"},
      {"2019-07-14T12:30:00+0200", true, kJuly14At1030Utc, 120, true, "2019-07-14T12:30:00+02:00"},
      {"2019-07-14 05:30:00-05", true, kJuly14At1030Utc, -300, true, "2019-07-14T05:30:00-05:00"},
      {"2019-07-14T10:30:00.000000Z", true, kJuly14At1030Utc, 0, true, "2019-07-14T10:30:00Z"},
      {"2019-07-14T10:30:00", true, kJuly14At1030Utc, 0, false, "2019-07-14T10:30:00Z"},
      {"2019-07-14T10:30", true, kJuly14At1030Utc, 0, false, "2019-07-14T10:30:00Z"},
      {" 2019-07-15T01:30:00+15:00", false, 0, 0, false, ""},  // no zone is 15 hours off
      {"2016-02-29T23:59:59Z", true, 1456790399, 0, true, "2016-02-29T23:59:59Z"},
      {"2015-02-29T12:00:00Z", false, 0, 0, false, ""},
      {"2019-13-01T00:00:00Z", false, 0, 0, false, ""},
      {"2019-07-14", false, 0, 0, false, ""},  // a day without its time
      {"2019", false, 0, 0, false, ""},        // 3GPP's year of recording
      {"1970-01-01T00:00:00Z", false, 0, 0, false, ""},  // a clock never set
      {"2019-07-14T10:30:00Zulu", false, 0, 0, false, ""},
      {"", false, 0, 0, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TRecordingDate date;
    ASSERT_EQ(ParseIsoDateTime(c.Text, date), c.Accepted);
    EXPECT_EQ(date.Known, c.Accepted);
    if (!c.Accepted) continue;
    EXPECT_EQ(date.Seconds, c.Seconds);
    EXPECT_EQ(date.ZoneMinutes, c.Zone);
    EXPECT_EQ(date.HasZone, c.HasZone);
    EXPECT_EQ(FormatIsoDateTime(date), c.Written);
  }
  EXPECT_EQ(FormatCreationTime(kJuly14At1030Utc), "2019-07-14T10:30:00.000000Z");
  EXPECT_EQ(FormatUtcDateTime(kJuly14At1030Utc), "2019-07-14T10:30:00");
}

TEST(MediaTagsText, PlacesInEachIso6709Form) {
  struct TCase {
    const char* Text;
    bool Accepted;
    double Latitude, Longitude;
    bool HasAltitude;
    double Altitude;
  };
  const TCase cases[] = {
      {"+48.8584+002.2945+035.000/", true, 48.8584, 2.2945, true, 35},
      {"+48.8584+002.2945+35.000000/", true, 48.8584, 2.2945, true, 35},  // the library's reading of loci
      {"-33.8688+151.2093/", true, -33.8688, 151.2093, false, 0},
      {"+4851.504+00217.67/", true, 48.8584, 2.2945, false, 0},                 // degrees and minutes
      {"+485130.24+0021740.2-012.5CRSWGS_84/", true, 48.8584, 2.29450, true, -12.5},  // and seconds
      {"+48.8584+002.2945", true, 48.8584, 2.2945, false, 0},  // without its closing slash
      {"+91.0000+002.0000/", false, 0, 0, false, 0},
      {"+48.8584+181.0000/", false, 0, 0, false, 0},
      {"+4875.000+00200.00/", false, 0, 0, false, 0},  // 75 minutes
      {"48.8584,2.2945", false, 0, 0, false, 0},
      {"+48.8584/", false, 0, 0, false, 0},
      {"+48.8584+002.2945 somewhere", false, 0, 0, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TRecordingPlace place;
    ASSERT_EQ(ParseIso6709(c.Text, place), c.Accepted);
    EXPECT_EQ(place.Known, c.Accepted);
    if (!c.Accepted) continue;
    EXPECT_NEAR(place.Latitude, c.Latitude, 1e-4);
    EXPECT_NEAR(place.Longitude, c.Longitude, 1e-4);
    EXPECT_EQ(place.HasAltitude, c.HasAltitude);
    EXPECT_NEAR(place.Altitude, c.Altitude, 1e-9);
  }
  TRecordingPlace written{true, 48.8584, 2.2945, true, 35};
  EXPECT_EQ(FormatIso6709(written), "+48.8584+002.2945+035.000/");
  written = {true, -33.868812, -7.5, false, 0};
  EXPECT_EQ(FormatIso6709(written), "-33.868812-007.5000/");
  TRecordingPlace back;
  ASSERT_TRUE(ParseIso6709(FormatIso6709(written), back));
  EXPECT_DOUBLE_EQ(back.Latitude, -33.868812);
}

class RecordingTagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TAVProbe binder;
    ASSERT_TRUE(binder.BindProbeLibraries(QV_LIB_DIR, true)) << binder.LastError();
  }
  TMediaTags Read(const std::string& file) {
    EXPECT_TRUE(Probe.OpenMedia(file)) << Probe.LastError();
    TMediaTags tags = Probe.ReadMediaTags();
    Probe.CloseMedia();
    return tags;
  }
  TAVProbe Probe;
};

// As phones write them: the creation time (UTC) dated in the zone of QuickTime's date text, the
// place from "©xyz" and "loci", the 3GPP title and performer the library's reader passes over.
TEST_F(RecordingTagsTest, PhoneClipsTellWhenWhereAndWhat) {
  const TMediaTags recorded = Read(Fixture(fx::kRecorded));
  EXPECT_TRUE(recorded.Date.Known);
  EXPECT_EQ(recorded.Date.Seconds, kJuly14At1030Utc);
  EXPECT_EQ(recorded.Date.Origin, "creation_time");
  EXPECT_EQ(FormatIsoDateTime(recorded.Date), "2019-07-14T12:30:00+02:00");
  ASSERT_TRUE(recorded.Place.Known);
  EXPECT_NEAR(recorded.Place.Latitude, 48.8584, 1e-6);
  EXPECT_NEAR(recorded.Place.Longitude, 2.2945, 1e-6);
  EXPECT_TRUE(recorded.Place.HasAltitude);
  EXPECT_NEAR(recorded.Place.Altitude, 35, 1e-6);
  EXPECT_EQ(recorded.Title, fx::kRecordedTitle);
  EXPECT_EQ(recorded.Artist, "Anna");

  // Without a creation time the date text dates the clip itself; a UTF-16 title reads as UTF-8.
  const TMediaTags tagged = Read(Fixture(fx::kDateTag));
  EXPECT_EQ(tagged.Date.Origin, "date_tag");
  EXPECT_EQ(tagged.Date.Seconds, kJuly14At1030Utc);
  EXPECT_EQ(tagged.Date.ZoneMinutes, 120);
  EXPECT_NEAR(tagged.Place.Latitude, 52.5163, 1e-6);
  EXPECT_NEAR(tagged.Place.Longitude, 13.3777, 1e-6);
  EXPECT_FALSE(tagged.Place.HasAltitude);
  EXPECT_EQ(tagged.Title, fx::kDateTagTitle);
  EXPECT_EQ(tagged.Artist, "");

  // Nothing in the file: its modification time, in UTC; no place, no title.
  const fs::path copy = fs::path(QV_TEST_BUILD_DIR) / "undated_copy.3gp";
  fs::copy_file(Fixture(fx::kUndated), copy, fs::copy_options::overwrite_existing);
  const timespec times[2] = {{0, UTIME_OMIT}, {1425196800, 0}};  // 2015-03-01T08:00:00Z
  ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  const TMediaTags undated = Read(copy.string());
  EXPECT_EQ(undated.Date.Origin, "file_time");
  EXPECT_EQ(FormatIsoDateTime(undated.Date), "2015-03-01T08:00:00Z");
  EXPECT_FALSE(undated.Place.Known);
  EXPECT_EQ(undated.Title, "");

  // Nothing loaded: nothing known.
  EXPECT_FALSE(Probe.ReadMediaTags().Date.Known);
}

// The box walk reads only what lies within the file and its boxes: cut or lying sizes end it
// without a title.
TEST_F(RecordingTagsTest, DamagedUserDataGivesNoTitle) {
  const std::string source = Fixture(fx::kDateTag);
  const auto size = fs::file_size(source);
  const fs::path cut = fs::path(QV_TEST_BUILD_DIR) / "tags_cut.3gp";
  for (uintmax_t keep : {size - 4, size - 30, uintmax_t{12}, uintmax_t{0}}) {
    SCOPED_TRACE(keep);
    fs::copy_file(source, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, keep);
    TMediaTags tags;
    ReadThreeGppText(cut.string(), tags);
    EXPECT_EQ(tags.Title, "");
  }
  TMediaTags none;
  ReadThreeGppText((fs::path(QV_TEST_BUILD_DIR) / "no-such.3gp").string(), none);
  ReadThreeGppText(QV_TEST_BUILD_DIR, none);
  EXPECT_EQ(none.Title, "");
}
