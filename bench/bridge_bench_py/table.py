"""The table `make bench` prints: one row per target, each with its figure (the median of its
runs and their spread), its reference from the same run, the target as the performance table
writes it, and the verdict computed from exactly that target."""

import statistics
import textwrap

PASS, MISS, NOT_BUILT, INFO = "PASS", "MISS", "not built yet", "info"


class Runs:
    """The values of one figure over the runs of a row."""

    def __init__(self, values):
        self.values = list(values)
        if not self.values:
            raise ValueError("a figure without runs")

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def lo(self):
        return min(self.values)

    @property
    def hi(self):
        return max(self.values)

    def __len__(self):
        return len(self.values)

    def show(self, form, unit=""):
        """'median [min–max] unit', each number written with `form` (e.g. "{:.1f}")."""
        m = form.format(self.median)
        if len(self.values) == 1:
            return f"{m}{unit}"
        return f"{m} [{form.format(self.lo)}–{form.format(self.hi)}]{unit}"


def ratio(ours, theirs):
    """The ratio of two figures' medians."""
    return ours.median / theirs.median


class Table:
    def __init__(self):
        self.rows = []
        self.notes = []

    def add(self, what, figure, target, ok, reference="—", ratio_text="—", runs=""):
        """A judged row; `ok` None makes it a row for information only."""
        result = INFO if ok is None else (PASS if ok else MISS)
        self.rows.append((what, figure, reference, ratio_text, target, str(runs), result))

    def not_built(self, what, target, why):
        self.rows.append((what, why, "—", "—", target, "0", NOT_BUILT))

    def fail(self, what, reason, target="—"):
        """A row whose figure could not be measured: it counts as missed."""
        self.rows.append((what, "FAILED: " + reason, "", "", target, "", MISS))

    def note(self, text):
        self.notes.append(text)

    def unmet(self):
        """Rows that do not pass: missed, failed or not built yet."""
        return [r for r in self.rows if r[6] in (MISS, NOT_BUILT)]

    # The widest each column is printed; longer cells wrap onto the lines below.
    WIDTHS = (56, 40, 40, 11, 36, 4, 13)

    def print(self, header):
        head = ("what", "bridge: median [min–max]", "reference, same run", "ratio", "target",
                "runs", "result")
        widths = [min(max(len(str(r[i])) for r in self.rows + [head]), limit)
                  for i, limit in enumerate(self.WIDTHS)]
        line = "  ".join("-" * w for w in widths)

        def show(row):
            cells = [textwrap.wrap(str(c), w) or [""] for c, w in zip(row, widths)]
            for k in range(max(len(c) for c in cells)):
                print("  ".join((c[k] if k < len(c) else "").ljust(w)
                                for c, w in zip(cells, widths)).rstrip())

        print()
        print(header)
        print(line)
        show(head)
        print(line)
        for row in self.rows:
            show(row)
        print(line)
        for text in self.notes:
            print("* " + text)
        unmet = self.unmet()
        counts = {k: sum(1 for r in self.rows if r[6] == k) for k in (PASS, MISS, NOT_BUILT)}
        print(f"{counts[PASS]} passed, {counts[MISS]} missed, {counts[NOT_BUILT]} not built yet")
        for row in unmet:
            print(f"  {row[6]}: {row[0]} ({row[1]}; target {row[4]})")
