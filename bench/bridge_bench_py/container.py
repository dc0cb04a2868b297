"""The container check of one export: the product has no such check yet, so the row is shown
as not built, and counts as not passed."""

WHAT = "the container check of one export"


def run(ctx, media=None):
    ctx.table.not_built(WHAT, "< 1 ms; nothing at rest",
                        "the bridge has no container check to time yet")
