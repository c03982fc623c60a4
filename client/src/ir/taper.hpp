#pragma once
// The fader taper shared by every mixer fader: a position (0.0 bottom, 1.0 top)
// maps to a level in dB that is linear between three points,
//   0.0 -> -60 dB, 0.417 -> -20 dB, 1.0 -> +12 dB,
// and from there to linear gain. Engine amplitudes map back to positions.

namespace morvik {

// Level in dB of a position, clamped to 0.0 .. 1.0 first.
double fader_to_db(double position);
// Linear gain of a position; 0 or below is silence (0.0), not the -60 dB floor.
double fader_to_gain(double position);
// As fader_to_gain, but a position within 1e-9 of the unity mark 0.78 gives
// exactly 1.0, so a route fader parked there sends unity gain.
double fader_to_gain_unity(double position);
// Position of a linear amplitude: 0.0 at -60 dB and below, 1.0 at +12 dB and above.
double fader_from_amplitude(double amplitude);

}  // namespace morvik
