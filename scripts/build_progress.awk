# Reads the build's output and shows how far it is: "[build] n of m steps" at the
# first step and at each further tenth of ninja's "[n/m]" status lines, so a long
# build shows it is moving without a line per file.
/^\[[0-9]+\/[0-9]+\] / {
    split(substr($1, 2, length($1) - 2), step, "/")
    done = step[1] + 0
    if (step[2] + 0 != total) {  # a new run of ninja (after re-checking globs)
        total = step[2] + 0
        shown = -1
    }
    if (done == 0)
        next
    tenth = int(10 * done / total)
    if (tenth > shown) {
        shown = tenth
        printf "[build] %d of %d steps%s\n", done, total, first ? "" : " (the full output goes to build/build.log)"
        first = 1
        fflush()
    }
}
