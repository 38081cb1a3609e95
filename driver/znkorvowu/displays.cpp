// Following the settings file: its problems, the calibration of each display, and the displays that leave it.
#include "calibration.h"
#include "helper.h"
#include "home.h"

namespace znkorvo {

// Compares each display's calibration text with the one last taken up and passes on only the
// differences. Handles run from 1 to 255; section 0 holds driver-wide settings.
void Helper::checkCalibrations()
{
    const uint64_t version = settings_.version(home_);
    if (version == calibrationsVersion_)
        return;
    calibrationsVersion_ = version;
    // Collected inside the settings callback, then logged and applied after it has returned.
    std::vector<std::pair<unsigned, Calibration>> changed;
    settings_.with(home_, [&](const IniData& d) {
        for (unsigned h = 1; h < 256; ++h) {
            const IniValue* v = d.hasSection(h) ? d.find(h, kCalibrationKey) : nullptr;
            DisplayCalibration& dc = calibrations_[h];
            const std::string text = !v ? std::string() : v->number ? std::to_string(v->num) : v->text;
            // Presence is compared as well as text, so an empty value differs from no value.
            // Displays that never had a calibration cause no work on the first pass.
            if (dc.present == (v != nullptr) && dc.text == text)
                continue;
            dc.present = v != nullptr;
            dc.text = text;
            dc.ignored.clear();
            Calibration cal;
            // A value that does not parse falls back to the default calibration, while dc.ignored
            // keeps the reason for the log.
            if (v && !parseCalibration(text, &cal, &dc.ignored))
                cal = Calibration();
            dc.calibrated = !cal.identity();
            changed.emplace_back(h, cal);
        }
    });
    for (const auto& [h, cal] : changed) {
        const DisplayCalibration& dc = calibrations_[h];
        if (!dc.ignored.empty())
            logLine("display %u: ignoring \"%s = %s\": %s", h, kCalibrationKey, dc.text.c_str(),
                    dc.ignored.c_str());
        else if (dc.calibrated)
            logLine("display %u: calibration matrix %s", h, formatCalibration(cal).c_str());
        // Reached for a removed or rejected value too, so the screen drops its former matrix.
        screens_.setCalibration(h, cal);
    }
}

void Helper::checkPalmSize()
{
    const uint64_t version = settings_.version(home_);
    if (version == palmSizeVersion_)
        return;
    palmSizeVersion_ = version;
    uint32_t mm = 0;
    settings_.with(home_, [&](const IniData& d) {
        const IniValue* v = d.find(0, kPalmSizeKey);
        // Text and numbers above the limit are ignored: 1000 is accepted, 1001 counts as 0, no
        // limit.
        const bool ignored = v && (!v->number || v->num > kMaxPalmSize);
        mm = v && !ignored ? v->num : 0;
        if (ignored && !palmSizeIgnored_)
            logLine("ignoring \"%s\": it takes millimetres, 0 to %u", kPalmSizeKey, kMaxPalmSize);
        // Remembered so that a bad value is logged once, and again only after a valid or absent
        // one came between.
        palmSizeIgnored_ = ignored;
    });
    if (mm == palmSize_)
        return;
    if (mm)
        logLine("contacts larger than %u mm are palms", mm);
    else
        logLine("no palm size: contacts of any size are handed on");
    palmSize_ = mm;
    screens_.setPalmSize(mm);
}

// Logs only when the problem text changes: a new problem is reported, and so is its end. The
// remembered text starts empty, so a file that is fine from the beginning logs nothing.
void Helper::checkSettings()
{
    std::string problem = settings_.problem(home_);
    if (problem == settingsProblem_)
        return;
    if (!problem.empty())
        logLine("%s; no displays and no settings until it is fixed", problem.c_str());
    else
        logLine("%s%s can be read again", home_.c_str(), kIniFile);
    settingsProblem_ = problem;
}

void Helper::liftContactsOfVanishedDisplays()
{
    if (!contacts_.anyDown()) // only while a finger is down: the file is not read for nothing
        return;
    // Copied out of the callback so that the lifts are worked out and broadcast after the settings
    // access has ended.
    std::vector<unsigned char> displays;
    settings_.with(home_, [&](const IniData& d) { displays = d.displays(); });
    const std::vector<ZnDataEvent> lifts = contacts_.liftsOutside(displays);
    if (lifts.empty())
        return;
    for (const ZnDataEvent& e : lifts)
        logLine("display %d is gone from %s: contact %d lifted", int(e.device), kIniFile, int(e.contact));
    broadcast(lifts.data(), lifts.size());
}

} // namespace znkorvo
