/*
 * Converts between fader positions, levels in dB and linear gain along one three-point table.
 * db_of interpolates within the segment around a position, and fader_from_amplitude reverses this
 * from the same table, so a changed point moves both directions. NaN, zero and negative inputs are
 * caught by the `!(x > 0.0)` tests before any logarithm is taken.
 */
#include "ir/taper.hpp"

#include <cmath>

namespace morvik {
namespace {

struct TaperPoint {
    double position;
    double db;
};

constexpr TaperPoint kTaper[3] = {{0.0, -60.0}, {0.417, -20.0}, {1.0, 12.0}};
constexpr double kUnityPosition = 0.78;

// A position already clamped to 0 .. 1.
double db_of(double position) {
    const TaperPoint& p0 = position <= kTaper[1].position ? kTaper[0] : kTaper[1];
    const TaperPoint& p1 = position <= kTaper[1].position ? kTaper[1] : kTaper[2];
    if (position <= p0.position) return p0.db;
    return p0.db + (position - p0.position) / (p1.position - p0.position) * (p1.db - p0.db);
}

}  // namespace

double fader_to_db(double position) {
    // A NaN position (never a real fader) reads as the bottom rather than
    // spreading NaN into levels and engine commands.
    if (!(position > 0.0)) return db_of(0.0);
    return db_of(position < 1.0 ? position : 1.0);
}

double fader_to_gain(double position) {
    if (!(position > 0.0)) return 0.0;
    return std::pow(10.0, db_of(position < 1.0 ? position : 1.0) / 20.0);
}

double fader_to_gain_unity(double position) {
    // The taper itself gives about -0.075 dB at 0.78, a gain near 0.991, so unity has to be set
    // apart.
    if (std::fabs(position - kUnityPosition) < 1e-9) return 1.0;
    return fader_to_gain(position);
}

double fader_from_amplitude(double amplitude) {
    if (!(amplitude > 0.0)) return 0.0;
    const double level = 20.0 * std::log10(amplitude);
    if (level <= kTaper[0].db) return 0.0;
    if (level >= kTaper[2].db) return 1.0;
    const TaperPoint& p0 = level <= kTaper[1].db ? kTaper[0] : kTaper[1];
    const TaperPoint& p1 = level <= kTaper[1].db ? kTaper[1] : kTaper[2];
    if (level <= p0.db) return p0.position;
    return p0.position + (level - p0.db) / (p1.db - p0.db) * (p1.position - p0.position);
}

}  // namespace morvik
