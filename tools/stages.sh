# The test command's stages, run side by side (sourced by test.sh).
#   stage NAME AFTER COMMAND...   lists a stage: it starts once stage AFTER ("-": none) has
#                                 ended, whatever its result, and a slot is free
#   run_stages                    runs them all and prints the closing lines; its exit status
#                                 is 1 when any stage failed
# VEZOR_TEST_STAGES=N stages run at a time (default: the cores this process may use, less 2,
# at least 2). Each stage's output goes to a file of its own; once a stage and every stage
# listed before it have ended, its output is printed whole, framed by "== NAME" and
# "== NAME: N s", and passes through tools/tally.py, which counts its tests.
# The builds of all stages share the cores through a GNU Make jobserver that ninja joins
# (MAKEFLAGS): together they run about as many compile jobs as there are cores, however many
# stages build at once.

stage_names=() stage_afters=() stage_commands=()

stage() {
    stage_names+=("$1")
    stage_afters+=("$2")
    shift 2
    stage_commands+=("$(printf '%q ' "$@")")
}

# The index of the stage named $1, or nothing.
stage_index() {
    local i
    for i in "${!stage_names[@]}"; do
        [ "${stage_names[$i]}" = "$1" ] && { echo "$i"; return; }
    done
}

# Runs stage $1 (an index): its output to $stages_dir/$1.log, its counts to $stages_dir/$1.counts.
run_one() {
    local i="$1" name="${stage_names[$1]}" start=$SECONDS rc
    {
        echo "== $name"
        eval "${stage_commands[$i]}" 2>&1 </dev/null |
            .venv/bin/python tools/tally.py read "$name" "$stages_dir/$i.counts"
        rc=${PIPESTATUS[0]}
        .venv/bin/python tools/tally.py end "$name" "$rc" "$stages_dir/$i.counts"
        echo "== $name: $((SECONDS - start)) s$([ "$rc" -eq 0 ] || echo ", failed (exit status $rc)")"
    } >"$stages_dir/$i.log" 2>&1
    return "$rc"
}

run_stages() {
    local cores slots n=${#stage_names[@]} i
    cores="$(nproc)"
    slots="${VEZOR_TEST_STAGES:-$((cores > 4 ? cores - 2 : 2))}"
    stages_dir="$(mktemp -d)"
    trap 'rm -rf "$stages_dir"' EXIT

    # The jobserver: a pipe of tokens, one per core beyond the one each ninja has of its own.
    mkfifo "$stages_dir/jobserver"
    exec {jobserver}<>"$stages_dir/jobserver"
    head -c "$((cores > 1 ? cores - 1 : 0))" /dev/zero | tr '\0' '+' >&"$jobserver"
    export MAKEFLAGS="-j$cores --jobserver-auth=fifo:$stages_dir/jobserver"

    local -a state after_index exit_status   # state: waiting, running, done
    for i in "${!stage_names[@]}"; do
        state[$i]=waiting
        after_index[$i]=-1
        if [ "${stage_afters[$i]}" != - ]; then
            after_index[$i]="$(stage_index "${stage_afters[$i]}")"
            [ -n "${after_index[$i]}" ] ||
                { echo "test.sh: stage '${stage_names[$i]}' waits for an unknown stage '${stage_afters[$i]}'" >&2; return 1; }
        fi
    done

    local running=0 printed=0 status=0
    while [ "$printed" -lt "$n" ]; do
        # Start the stages that may start, in the order listed, while slots are free.
        for i in "${!stage_names[@]}"; do
            [ "$running" -lt "$slots" ] || break
            [ "${state[$i]}" = waiting ] || continue
            local a="${after_index[$i]}"
            [ "$a" -lt 0 ] || [ "${state[$a]}" = done ] || continue
            { run_one "$i"; echo "$?" >"$stages_dir/$i.status"; mv "$stages_dir/$i.status" "$stages_dir/$i.rc"; } &
            state[$i]=running
            running=$((running + 1))
        done
        # Print, in order, every ended stage whose predecessors are printed.
        while [ "$printed" -lt "$n" ] && [ "${state[$printed]}" = done ]; do
            cat "$stages_dir/$printed.log"
            [ "${exit_status[$printed]}" -eq 0 ] || status=1
            printed=$((printed + 1))
        done
        [ "$printed" -lt "$n" ] || break
        if [ "$running" -eq 0 ]; then
            echo "test.sh: the stages wait for one another in a circle" >&2
            return 1
        fi
        # A stage's exit status is in its .rc file once it has ended.
        wait -n 2>/dev/null
        local ended=0
        for i in "${!stage_names[@]}"; do
            [ "${state[$i]}" = running ] && [ -s "$stages_dir/$i.rc" ] || continue
            exit_status[$i]="$(cat "$stages_dir/$i.rc")"
            state[$i]=done
            running=$((running - 1))
            ended=1
        done
        [ "$ended" -eq 1 ] || sleep 0.1
    done

    echo
    for i in "${!stage_names[@]}"; do cat "$stages_dir/$i.counts"; done >"$stages_dir/counts"
    .venv/bin/python tools/tally.py summary "$stages_dir/counts" || status=1
    return "$status"
}
