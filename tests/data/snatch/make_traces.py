#!/usr/bin/env python3
"""Accelerometer traces for the grab discriminator's table test.

Each trace is what a laptop's accelerometer (in the base, as on Apple silicon) reads
at 100 Hz, in g, gravity included, in the base's frame: x to the right, y toward the
hinge, z up out of the keyboard, so a laptop flat on a level desk reads (0, 0, 1). A
trace is built as the laptop's orientation over time (gravity turned into the base's
frame), plus the base's own acceleration (a lift, steps, a slide), plus vibration
bursts (keys, taps, bumps, the lid's hinge, a train's rumble), plus sensor noise of a
few mg RMS. Every movement is band-limited to what a hand, a body or a desk can do.

Usage:

  tests/data/snatch/make_traces.py [--seed N] [--out DIR]

writes DIR/<name>.csv for every scenario (DIR defaults to this script's directory,
seed to 1, which is what the committed traces were made with). Another seed gives
other amplitudes, rates, angles and timings within the same physical ranges; the grab
table test runs the generator with other seeds into a temporary directory and checks
that the table still holds (`ctest -R GrabTraces`), or by hand:

  tests/data/snatch/make_traces.py --seed 7 --out /tmp/snatch7

Each file starts with comment lines: `# name: ...`, `# what: ...`, `# seed: N`,
`# grab: yes|no` and, for a grab, `# lift_start: T` (seconds, the first sample at
which the lift moves the laptop); then a `t,x,y,z` header and one row per sample.
Only the standard library is used (random, math), so any python3 runs it.
"""

import argparse
import math
import os
import random

FS = 100
DT = 1.0 / FS


class Trace:
    """Per-sample orientation (pitch about x, roll about y, radians), the base's own
    acceleration in the world frame (g, z up), and vibration in the base's frame (g)."""

    def __init__(self, seconds):
        self.n = int(round(seconds * FS))
        self.pitch = [0.0] * self.n
        self.roll = [0.0] * self.n
        self.acc = [[0.0] * 3 for _ in range(self.n)]
        self.vib = [[0.0] * 3 for _ in range(self.n)]

    def idx(self, t):
        return max(0, min(self.n, int(round(t * FS))))

    def samples(self, rng, noise_mg):
        out = []
        for i in range(self.n):
            p, r = self.pitch[i], self.roll[i]
            # Specific force in the world frame (gravity's reaction is +1 g up), turned
            # into the base's frame: world = Rx(p) Ry(r) body, so body = Ry(-r) Rx(-p) world.
            fx, fy, fz = self.acc[i][0], self.acc[i][1], 1.0 + self.acc[i][2]
            cp, sp = math.cos(p), math.sin(p)
            y1 = cp * fy + sp * fz
            z1 = -sp * fy + cp * fz
            cr, sr = math.cos(r), math.sin(r)
            bx = cr * fx - sr * z1
            bz = sr * fx + cr * z1
            by = y1
            v = self.vib[i]
            s = noise_mg / 1000.0
            out.append((i * DT,
                        bx + v[0] + rng.gauss(0, s),
                        by + v[1] + rng.gauss(0, s),
                        bz + v[2] + rng.gauss(0, s)))
        return out


def smoothstep(u):
    """0 to 1 with zero slope at both ends (a raised cosine), u clamped to [0, 1]."""
    u = max(0.0, min(1.0, u))
    return 0.5 - 0.5 * math.cos(math.pi * u)


def band_noise(rng, n, lo, hi, rms):
    """Gaussian noise band-passed to [lo, hi] Hz by two one-pole high-passes and two
    one-pole low-passes, scaled to the given RMS."""
    a_hp = 1.0 / (1.0 + 2 * math.pi * lo * DT)
    a_lp = (2 * math.pi * hi * DT) / (1.0 + 2 * math.pi * hi * DT)
    x = [rng.gauss(0, 1) for _ in range(n + 200)]
    for _ in range(2):
        y, prev_in, prev_out = [], 0.0, 0.0
        for v in x:
            prev_out = a_hp * (prev_out + v - prev_in)
            prev_in = v
            y.append(prev_out)
        x = y
    for _ in range(2):
        y, s = [], 0.0
        for v in x:
            s += a_lp * (v - s)
            y.append(s)
        x = y
    x = x[200:]
    m = math.sqrt(sum(v * v for v in x) / max(1, len(x))) or 1.0
    return [v * rms / m for v in x]


def ring(tr, t0, amp, freq, tau, axis_weights, rng):
    """A decaying oscillation in the base (a key, a tap, a bump, the hinge) from t0."""
    i0 = tr.idx(t0)
    phase = rng.uniform(0, 2 * math.pi)
    for i in range(i0, min(tr.n, i0 + int(6 * tau * FS) + 1)):
        u = (i - i0) * DT
        v = amp * math.exp(-u / tau) * math.sin(2 * math.pi * freq * u + phase)
        for k in range(3):
            tr.vib[i][k] += v * axis_weights[k]


def rest_tilt(tr, rng):
    """A desk is never quite level: a fixed tilt of up to 2 degrees."""
    p, r = math.radians(rng.uniform(-2, 2)), math.radians(rng.uniform(-2, 2))
    for i in range(tr.n):
        tr.pitch[i] += p
        tr.roll[i] += r


def keystrokes(tr, rng, t0, t1, rate, amp_lo, amp_hi):
    t = t0 + rng.expovariate(rate)
    while t < t1:
        amp = rng.uniform(amp_lo, amp_hi) / 1000.0
        w = (rng.uniform(-0.3, 0.3), rng.uniform(-0.3, 0.3), 1.0)
        ring(tr, t, amp, rng.uniform(18, 45), rng.uniform(0.008, 0.02), w, rng)
        t += max(0.06, rng.expovariate(rate))


def typing(rng, heavy):
    tr = Trace(12)
    rest_tilt(tr, rng)
    if heavy:
        keystrokes(tr, rng, 0.5, 11.5, rng.uniform(6, 9), 15, 30)
        # Palms resting on and lifting off the palm rest flex the base a little.
        for axis, band in ((2, 3.0), (1, 2.0)):
            wob = band_noise(rng, tr.n, 0.3, band, 0.002)
            for i in range(tr.n):
                tr.vib[i][axis] += wob[i]
        what = "heavy typing: 6-9 keys a second, 15-30 mg bursts, palms on the rest"
    else:
        keystrokes(tr, rng, 0.5, 11.5, rng.uniform(3, 6), 5, 12)
        what = "light typing: 3-6 keys a second, 5-12 mg bursts"
    return tr, what, None


def tap_case(rng):
    tr = Trace(10)
    rest_tilt(tr, rng)
    t = 1.0
    while t < 9.0:
        amp = rng.uniform(0.1, 0.5)
        side = rng.choice(((1, 0.2, 0.3), (0.2, 1, 0.3), (0.2, 0.2, 1)))
        w = tuple(c * rng.choice((-1, 1)) for c in side)
        # A few ms of impact: most of it is gone after one or two samples.
        ring(tr, t, amp, rng.uniform(25, 45), rng.uniform(0.004, 0.012), w, rng)
        t += rng.uniform(0.4, 2.0)
    return tr, "taps on the case: 0.1-0.5 g for a few ms, on a side or the top", None


def desk_bump(rng):
    tr = Trace(10)
    rest_tilt(tr, rng)
    for t in (1.5 + rng.uniform(0, 1), 4.5 + rng.uniform(0, 1), 7.5 + rng.uniform(0, 1)):
        amp = rng.uniform(0.2, 1.0)
        w = (rng.uniform(-0.4, 0.4), rng.uniform(-0.4, 0.4), 1.0)
        ring(tr, t, amp, rng.uniform(8, 25), rng.uniform(0.05, 0.15), w, rng)
        # The desk top rocks a little, slower, and settles.
        ring(tr, t, amp * 0.15, rng.uniform(3, 6), 0.2, (w[0], w[1], 0.3), rng)
    return tr, "bumps of the desk: 0.2-1 g decaying in 0.1-0.3 s, mostly vertical", None


def slide_aside(rng):
    tr = Trace(10)
    rest_tilt(tr, rng)
    t = 1.5 + rng.uniform(0, 0.5)
    for _ in range(2):
        d = rng.uniform(0.1, 0.25)  # metres
        dur = rng.uniform(0.6, 1.0)  # seconds
        heading = rng.uniform(0, 2 * math.pi)
        peak = 2 * math.pi * d / dur ** 2 / 9.80665  # g, a sine-shaped acceleration
        rumble = band_noise(rng, tr.n, 8, 25, rng.uniform(0.008, 0.02))
        i0, i1 = tr.idx(t), tr.idx(t + dur)
        for i in range(i0, i1):
            u = (i - i0) * DT / dur
            a = peak * math.sin(2 * math.pi * u)
            tr.acc[i][0] += a * math.cos(heading)
            tr.acc[i][1] += a * math.sin(heading)
            for k in range(3):
                tr.vib[i][k] += rumble[i] * (1.0 if k == 2 else 0.5)
        t += dur + rng.uniform(2.5, 3.5)
    return tr, "slid aside on the table twice: 10-25 cm in 0.6-1.0 s, friction rumble", None


def hand_hold(tr, rng, i0, i1, pitch, roll):
    """Held in two hands: a tilt, slow sway of the arms, physiological tremor."""
    sway_p = band_noise(rng, tr.n, 0.2, 1.5, math.radians(1.5))
    sway_r = band_noise(rng, tr.n, 0.2, 1.5, math.radians(1.5))
    acc = [band_noise(rng, tr.n, 0.3, 2.0, 0.02) for _ in range(3)]
    trem = band_noise(rng, tr.n, 7, 12, 0.006)
    for i in range(i0, i1):
        tr.pitch[i] = pitch + sway_p[i]
        tr.roll[i] = roll + sway_r[i]
        for k in range(3):
            tr.acc[i][k] += acc[k][i]
            tr.vib[i][k] += trem[i] * 0.6
    return sway_p, sway_r


def set_down(rng):
    tr = Trace(10)
    p0, r0 = math.radians(rng.uniform(-15, 15)), math.radians(rng.uniform(-10, 10))
    pd, rd = math.radians(rng.uniform(-2, 2)), math.radians(rng.uniform(-2, 2))
    t_lower = 2.0 + rng.uniform(0, 0.5)
    dur = rng.uniform(0.6, 1.0)
    i_lower, i_down = tr.idx(t_lower), tr.idx(t_lower + dur)
    sway_p, sway_r = hand_hold(tr, rng, 0, i_down, p0, r0)
    drop = rng.uniform(0.1, 0.3)  # metres lowered
    peak = 2 * math.pi * drop / dur ** 2 / 9.80665
    for i in range(i_lower, i_down):
        u = (i - i_lower) * DT / dur
        s = smoothstep(u)
        tr.pitch[i] = (p0 + sway_p[i]) * (1 - s) + pd * s
        tr.roll[i] = (r0 + sway_r[i]) * (1 - s) + rd * s
        tr.acc[i][2] -= peak * math.sin(2 * math.pi * u)
    for i in range(i_down, tr.n):
        tr.pitch[i], tr.roll[i] = pd, rd
    ring(tr, t_lower + dur, rng.uniform(0.2, 0.5), rng.uniform(10, 25), 0.06, (0.2, 0.2, 1), rng)
    keystrokes(tr, rng, t_lower + dur + 2.0, 9.8, 4, 5, 15)
    return tr, ("held in two hands (5-15 degrees off level, arm sway, tremor), lowered "
                "and set down on the desk with a thump, then typed on"), None


def lid_close_open(rng):
    tr = Trace(12)
    rest_tilt(tr, rng)
    p_rest = tr.pitch[0]
    t_close = 2.0 + rng.uniform(0, 0.5)
    close_dur = rng.uniform(0.6, 1.0)
    t_open = t_close + close_dur + rng.uniform(3, 4)
    open_dur = rng.uniform(0.8, 1.2)
    # The lid's weight moves over the base's rubber feet: well under a degree of tilt.
    lean = math.radians(rng.uniform(0.2, 0.8))
    for i in range(tr.n):
        t = i * DT
        closed = smoothstep((t - t_close) / close_dur) - smoothstep((t - t_open) / open_dur)
        tr.pitch[i] = p_rest + lean * closed
    # Hand on the lid: a shiver while it moves, the hinge's knock when it shuts.
    for t0, dur, amp in ((t_close, close_dur, 0.01), (t_open, open_dur, 0.015)):
        shiver = band_noise(rng, tr.n, 4, 20, amp)
        for i in range(tr.idx(t0), tr.idx(t0 + dur)):
            for k in range(3):
                tr.vib[i][k] += shiver[i] * (1.0 if k == 2 else 0.5)
    ring(tr, t_close + close_dur, rng.uniform(0.05, 0.3), rng.uniform(10, 20), 0.05,
         (0.2, 0.6, 1), rng)
    ring(tr, t_open + open_dur, rng.uniform(0.03, 0.1), rng.uniform(10, 20), 0.05,
         (0.2, 0.6, 1), rng)
    return tr, "lid closed, left shut 3-4 s, opened again (the base barely tilts)", None


def train_lap(rng):
    tr = Trace(15)
    base_p, base_r = math.radians(rng.uniform(-10, 10)), math.radians(rng.uniform(-6, 6))
    # The carriage sways sideways and pitches slowly; the seat passes it on with a lag.
    sway_x = band_noise(rng, tr.n, 0.2, 1.2, rng.uniform(0.02, 0.06))
    sway_y = band_noise(rng, tr.n, 0.1, 0.8, rng.uniform(0.01, 0.03))
    bounce = band_noise(rng, tr.n, 0.8, 3.0, rng.uniform(0.01, 0.03))
    rumble = [band_noise(rng, tr.n, 5, 30, rng.uniform(0.01, 0.03)) for _ in range(3)]
    # Legs shift now and then: the lap tilts by a few degrees and stays.
    lap_p = [0.0] * tr.n
    lap_r = [0.0] * tr.n
    t = rng.uniform(2, 4)
    p, r = 0.0, 0.0
    while t < 14:
        dp, dr = math.radians(rng.uniform(-4, 4)), math.radians(rng.uniform(-4, 4))
        dur = rng.uniform(0.8, 1.5)
        i0 = tr.idx(t)
        for i in range(i0, tr.n):
            s = smoothstep((i - i0) * DT / dur)
            lap_p[i] = p + dp * s
            lap_r[i] = r + dr * s
        p, r = p + dp, r + dr
        t += rng.uniform(3, 6)
    # A curve: the carriage's sideways acceleration builds and fades over seconds.
    curve = rng.uniform(0.03, 0.08) * rng.choice((-1, 1))
    c0 = rng.uniform(3, 6)
    c1 = c0 + rng.uniform(4, 6)
    for i in range(tr.n):
        t = i * DT
        c = curve * (smoothstep((t - c0) / 1.5) - smoothstep((t - c1) / 1.5))
        tr.pitch[i] = base_p + lap_p[i]
        tr.roll[i] = base_r + lap_r[i]
        tr.acc[i][0] += sway_x[i] + c
        tr.acc[i][1] += sway_y[i]
        tr.acc[i][2] += bounce[i]
        for k in range(3):
            tr.vib[i][k] += rumble[k][i]
    keystrokes(tr, rng, 0.5, 14.5, rng.uniform(3, 6), 5, 20)
    return tr, ("typed on a lap in a moving train: sway 0.02-0.1 g, rumble, a curve, legs "
                "shifting the lap by a few degrees"), None


def walk(tr, rng, i0, step_hz, vert, lateral, wobble_deg, pitch, roll):
    """Carried while walking (or running): a vertical bounce at the step rate with its
    harmonics, a sideways sway at half of it, and the carrying arm's wobble."""
    ph = rng.uniform(0, 2 * math.pi)
    wob_p = band_noise(rng, tr.n, 0.3, 3.0, math.radians(wobble_deg))
    wob_r = band_noise(rng, tr.n, 0.3, 3.0, math.radians(wobble_deg))
    jolt = [band_noise(rng, tr.n, 6, 25, vert * 0.2) for _ in range(3)]
    hz = step_hz
    phase = ph
    for i in range(i0, tr.n):
        # Steps are not a metronome: the rate wanders by a few percent.
        hz += rng.gauss(0, 0.002)
        hz = max(step_hz * 0.93, min(step_hz * 1.07, hz))
        phase += 2 * math.pi * hz * DT
        ramp = smoothstep((i - i0) * DT / 0.8)
        v = vert * (math.sin(phase) + 0.35 * math.sin(2 * phase + 0.7))
        tr.acc[i][2] += ramp * v
        tr.acc[i][0] += ramp * lateral * math.sin(phase / 2)
        tr.acc[i][1] += ramp * 0.4 * vert * math.sin(phase + 1.2)
        tr.pitch[i] = pitch + ramp * wob_p[i]
        tr.roll[i] = roll + ramp * wob_r[i]
        for k in range(3):
            tr.vib[i][k] += ramp * jolt[k][i]


def lift(tr, rng, t0, dur, tilt_deg, height, idle_typing=True):
    """From rest on the desk: picked up by one edge, so it tilts as it rises. Returns
    the final pitch and roll. The tilt's axis is mostly pitch (front edge up or down)
    with some roll."""
    p_rest, r_rest = tr.pitch[0], tr.roll[0]
    heading = rng.uniform(-0.6, 0.6) + rng.choice((0, math.pi))
    tilt = math.radians(tilt_deg)
    p1 = p_rest + tilt * math.cos(heading)
    r1 = r_rest + tilt * math.sin(heading)
    peak = 2 * math.pi * height / dur ** 2 / 9.80665
    i0, i1 = tr.idx(t0), tr.idx(t0 + dur)
    for i in range(i0, tr.n):
        u = (i - i0) * DT / dur
        s = smoothstep(u)
        tr.pitch[i] = p_rest + (p1 - p_rest) * s
        tr.roll[i] = r_rest + (r1 - r_rest) * s
        if i < i1:
            tr.acc[i][2] += peak * math.sin(2 * math.pi * u)
    if idle_typing:
        keystrokes(tr, rng, 0.3, t0 - 1.0, 3, 5, 12)
    return p1, r1


def grab(rng, kind):
    tr = Trace(9)
    rest_tilt(tr, rng)
    t0 = round(3.0 + rng.uniform(0, 1.0), 2)
    if kind == "walk":
        p, r = lift(tr, rng, t0, rng.uniform(0.35, 0.6), rng.uniform(20, 60), rng.uniform(0.2, 0.4))
        walk(tr, rng, tr.idx(t0 + 0.5), rng.uniform(1.6, 2.2), rng.uniform(0.1, 0.3),
             rng.uniform(0.03, 0.08), 4, p, r)
        what = "lifted (20-60 degrees) and carried off walking, 1.6-2.2 steps a second"
    elif kind == "run":
        p, r = lift(tr, rng, t0, rng.uniform(0.2, 0.4), rng.uniform(30, 90), rng.uniform(0.2, 0.4))
        walk(tr, rng, tr.idx(t0 + 0.3), rng.uniform(2.6, 3.2), rng.uniform(0.5, 1.0),
             rng.uniform(0.1, 0.2), 8, p, r)
        what = "snatched (30-90 degrees) and carried off running, 2.6-3.2 steps a second"
    elif kind == "tuck":
        # Lifted, then turned on its edge to go under an arm, against the body.
        p, r = lift(tr, rng, t0, rng.uniform(0.5, 0.9), rng.uniform(70, 90), rng.uniform(0.2, 0.4))
        walk(tr, rng, tr.idx(t0 + 0.9), rng.uniform(1.6, 2.1), rng.uniform(0.08, 0.2),
             rng.uniform(0.03, 0.06), 3, p, r)
        what = "lifted, turned on its edge (70-90 degrees), tucked under an arm, walked off"
    else:
        p, r = lift(tr, rng, t0, rng.uniform(0.7, 1.0), rng.uniform(20, 30), rng.uniform(0.04, 0.08))
        walk(tr, rng, tr.idx(t0 + 1.5), rng.uniform(1.4, 1.8), rng.uniform(0.06, 0.12),
             rng.uniform(0.02, 0.04), 2, p, r)
        what = ("a slow careful lift: tilted 20-30 degrees over 0.7-1.0 s with at most 0.1 g "
                "of lift, then walked off slowly")
    return tr, what, t0


SCENARIOS = [
    ("typing_light", lambda rng: typing(rng, False)),
    ("typing_heavy", lambda rng: typing(rng, True)),
    ("tap_case", tap_case),
    ("desk_bump", desk_bump),
    ("slide_aside", slide_aside),
    ("set_down", set_down),
    ("lid_close_open", lid_close_open),
    ("train_lap", train_lap),
    ("grab_walk", lambda rng: grab(rng, "walk")),
    ("grab_run", lambda rng: grab(rng, "run")),
    ("grab_tuck", lambda rng: grab(rng, "tuck")),
    ("grab_slow", lambda rng: grab(rng, "slow")),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for index, (name, make) in enumerate(SCENARIOS):
        # One generator per scenario, so adding a scenario leaves the others as they were.
        rng = random.Random(args.seed * 1000 + index)
        tr, what, lift_start = make(rng)
        noise = rng.uniform(2.0, 4.0)
        rows = tr.samples(rng, noise)
        with open(os.path.join(args.out, name + ".csv"), "w") as f:
            f.write(f"# name: {name}\n# what: {what}; sensor noise {noise:.1f} mg RMS\n")
            f.write(f"# seed: {args.seed}\n")
            if lift_start is None:
                f.write("# grab: no\n")
            else:
                f.write(f"# grab: yes\n# lift_start: {lift_start:.2f}\n")
            f.write("t,x,y,z\n")
            for t, x, y, z in rows:
                f.write(f"{t:.2f},{x:.4f},{y:.4f},{z:.4f}\n")


if __name__ == "__main__":
    main()
