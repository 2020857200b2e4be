"""Alternated rounds for the benchmarks: every way of a comparison runs once per round, the
order turned around every other round (so that neither side always runs first, on the warmer
or the cooler machine), and each figure is reported as its median and range beside the machine's
load sampled at every round."""
import os
import statistics


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"load {one:.1f} / {five:.1f} / {fifteen:.1f} (1 / 5 / 15 min) on {os.cpu_count()} cores"


def spread(values, fmt="%.1f"):
    """"median M (min A – max B)" of a list of figures."""
    return (fmt % statistics.median(values)) + " (" + (fmt % min(values)) + "–" + (fmt % max(values)) + ")"


class Rounds:
    """Runs named ways in alternated rounds. Each way is a callable returning one figure (or a
    tuple whose first element is the figure). `loads` holds the 1-minute load seen at each round."""

    def __init__(self, ways):
        self.ways = list(ways)
        names = [name for name, _ in self.ways]
        # A name given twice would file two figures a round under it, and every ratio to it
        # would pair figures of different rounds.
        if len(set(names)) != len(names):
            raise ValueError("a way is named twice: %s" % ", ".join(sorted({n for n in names if names.count(n) > 1})))
        self.figures = {name: [] for name, _ in self.ways}
        self.extra = {name: [] for name, _ in self.ways}
        self.loads = []

    def run(self, rounds):
        for r in range(rounds):
            self.loads.append(os.getloadavg()[0])
            order = self.ways if r % 2 == 0 else list(reversed(self.ways))
            for name, way in order:
                got = way()
                if isinstance(got, tuple):
                    self.figures[name].append(got[0])
                    self.extra[name].append(got[1:])
                else:
                    self.figures[name].append(got)
        return self

    def ratios(self, a, b, invert=False):
        """Same-round ratios a/b (b/a with `invert`, for times where less is better)."""
        pairs = zip(self.figures[a], self.figures[b])
        return [(y / x) if invert else (x / y) for x, y in pairs]

    def load_line(self):
        return (f"load at each round: {spread(self.loads)}; "
                + load_text().replace("load", "now", 1))
