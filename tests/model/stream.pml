/* The stream writer under contention (headers/hlog_stream.hpp), as a model for Spin, which
   explores every interleaving of W writers of hlog's and one printf of the program's that take
   stdout in turn.

   What it checks, at every step and in every state where nothing can move:
   - no writer waits for ever: a state where a writer is still asleep, or blocked, once every
     other process has ended is an invalid end state (a lost wake-up);
   - every line is written exactly once, and never after its writer has returned;
   - only the holder of the lock lets it go.

   The lock follows glibc's protocol: its word is 0 free, 1 held, 2 held while a thread may
   sleep on it; a release exchanges in 0 and wakes one sleeper if it found 2. A writer of hlog's
   whose stream is busy publishes its line, looks once more (its spin), then sleeps. The
   writer of an urgent line, behind a hold of hlog's (`hl`: the lock's count is a writer's
   mark), may instead count itself among the
   sleepers, reads `handed`, marks its line asleep (unless it is written), looks at the holder
   again, and sleeps on `handed` while it reads as it did, for a wake that names it. Whoever
   holds the stream writes the queue, ROUNDS rounds at most, noting as it marks each line
   written whether its writer marked it asleep; once it has let go, if any was, it counts one
   more on `handed` and wakes them. A release that leaves lines in the queue while a writer is
   counted asleep then counts one more and wakes one sleeper, any one. Any other writer, and
   an urgent one behind anything else (the program's printf), waits in the lock, and woken
   with its line written may leave, passing the wake on, or take the stream.

   Run:  spin -a stream.pml && gcc -O2 -DSAFETY -o pan pan.c && ./pan -m300000
   -DW=3 (the default is 2) explores three writers.
   -DSPURIOUS lets a sleeper wake with no wake, as futex_wait may; it then finds no lost
   wake-up by construction, and checks the writes alone. */
#ifndef W
#define W 2
#endif
#define ROUNDS 1
#define HOLDS 2
#define PRINTF W

byte word = 0;          /* the lock's word */
byte owner = 255;       /* who holds it */
bit hl = 0;             /* ... and it is a hold of a writer's, taken and let go with the word */
bit asleep[W + 1];      /* blocked in futex_wait on the word; the last is printf's */
byte handed = 0;        /* the turns' wakes, counted */
byte sleepers = 0;      /* writers counted asleep on handed */
bit gasleep[W];         /* blocked in futex_wait on handed */
bit lasleep[W];         /* writer i's line is marked asleep */
bit queued[W];          /* writer i's line is in the queue */
bit written[W];         /* ... has been written and marked */
bit returned[W];        /* writer i's call has returned */
byte writes[W];         /* times writer i's line went in */

inline futex_wait(me) {
    atomic { if :: word == 2 -> asleep[me] = 1 :: else -> skip fi }
#ifdef SPURIOUS
    if
    :: !asleep[me]
    :: asleep[me] -> asleep[me] = 0
    fi
#else
    !asleep[me]
#endif
}

inline wake_one() {
    atomic {
        i = 0;
        do
        :: i <= W && asleep[i] -> asleep[i] = 0; break
        :: i <= W && !asleep[i] -> i++
        :: i > W -> break
        od
    }
}

/* sleep_while(handed, g, bit) */
inline handed_wait(me, g) {
    atomic { if :: handed == g -> gasleep[me] = 1 :: else -> skip fi }
#ifdef SPURIOUS
    if
    :: !gasleep[me]
    :: gasleep[me] -> gasleep[me] = 0
    fi
#else
    !gasleep[me]
#endif
}

/* a hold's release, then a look at the queue and the sleepers: one of them, any, is woken */
inline release_turn(me) {
    atomic { assert(owner == me); owner = 255; old = word; word = 0; hl = 0 }
    if :: old > 1 -> wake_one() :: else -> skip fi;
    if
    :: wake ->
        handed++;
        atomic {
            j = 0;
            do
            :: j < W -> if :: wakes[j] -> gasleep[j] = 0; wakes[j] = 0 :: else -> skip fi; j++
            :: else -> break
            od
        };
        wake = 0
    :: else -> skip
    fi;
    atomic {
        j = 0; any = 0;
        do
        :: j < W -> any = any | queued[j]; j++
        :: else -> break
        od
    }
    if
    :: any && sleepers > 0 ->
        handed++;
        atomic {
            if
            :: gasleep[0] -> gasleep[0] = 0
            :: W > 1 && gasleep[1] -> gasleep[1] = 0
            :: W > 2 && gasleep[2 % W] -> gasleep[2 % W] = 0
            :: else -> skip
            fi
        }
    :: else -> skip
    fi
}

inline release(me) {
    atomic { assert(owner == me); owner = 255; old = word; word = 0 }
    if :: old > 1 -> wake_one() :: else -> skip fi
}

inline write_line(j) {
    atomic { assert(!returned[j]); assert(!written[j]); writes[j]++ }
}

/* the round's lines marked written, each by one exchange that reads its mark */
inline mark_line(j) {
    atomic { assert(!returned[j]); written[j] = 1; if :: lasleep[j] -> wakes[j] = 1; wake = 1 :: else -> skip fi; lasleep[j] = 0 }
}

/* the turn: the queue taken and written, a few rounds at most, the wakes they owe noted */
inline serve() {
    r = 0;
    do
    :: r < ROUNDS ->
        atomic {
            j = 0; any = 0;
            do
            :: j < W -> taken[j] = queued[j]; any = any | queued[j]; queued[j] = 0; j++
            :: else -> break
            od
        }
        if :: !any -> break :: else -> skip fi;
        j = 0;
        do
        :: j < W -> if :: taken[j] -> write_line(j) :: else -> skip fi; j++
        :: else -> break
        od;
        j = 0;
        do
        :: j < W -> if :: taken[j] -> mark_line(j); taken[j] = 0 :: else -> skip fi; j++
        :: else -> break
        od;
        r++
    :: else -> break
    od
}

proctype writer(byte me) {
    byte old, r, i, j, g;
    bit any, wake;
    bit taken[W];
    bit wakes[W];
    /* put(): the stream free, the line straight in */
    if
    :: atomic { word == 0 -> word = 1; owner = me; hl = 1 } ->
        writes[me]++; written[me] = 1; serve(); release_turn(me); goto done
    :: else -> skip
    fi;
    /* wait_for(): published, then a look at the line and one try of the stream */
    queued[me] = 1;
    if
    :: written[me] -> goto done
    :: atomic { word == 0 -> word = 1; owner = me; hl = 1 } -> serve(); release_turn(me)
    :: skip
    fi;
    /* wait_until_written(): its spin over, asleep behind whoever holds the stream */
    do
    :: written[me] -> break
    :: atomic { !written[me] && word == 0 -> word = 1; owner = me; hl = 1 } ->
        serve(); release_turn(me)
    :: !written[me] ->
        if
        :: hl ->
            /* sleep_behind_turn() */
            sleepers++;
            g = handed;
            if
            :: atomic { !written[me] -> lasleep[me] = 1 } ->
                if
                :: hl -> handed_wait(me, g)
                :: else -> skip
                fi
            :: atomic { written[me] -> skip }
            fi;
            atomic { lasleep[me] = 0 };
            sleepers--;
            goto next
        :: skip    /* any line but an urgent one, or an urgent one behind anything else */
        fi;
        /* take_unless(written): in the lock */
        do
        :: atomic { word == 0 -> word = 2; owner = me; hl = 1 } -> serve(); release_turn(me); break
        :: atomic { word == 1 -> word = 2 }; futex_wait(me);
            if :: written[me] -> wake_one(); goto done :: skip fi
        :: atomic { word == 2 -> skip }; futex_wait(me);
            if :: written[me] -> wake_one(); goto done :: skip fi
        od;
next:
        skip
    od;
done:
    assert(written[me] && writes[me] == 1);
    returned[me] = 1
}

/* flockfile, its bytes, funlockfile: glibc's lll_lock tries 0 -> 1 once, then waits in
   __lll_lock_wait, which takes the lock only by exchanging in 2, so that a thread that slept
   leaves the word saying that others may sleep still */
proctype printf_holder() {
    byte old, i, k = 0;
    do
    :: k < HOLDS ->
        if
        :: atomic { word == 0 -> word = 1; owner = PRINTF }
        :: atomic { word != 0 -> skip };
            do
            :: atomic { old = word; word = 2; if :: old == 0 -> owner = PRINTF :: else -> skip fi };
                if :: old == 0 -> break :: else -> futex_wait(PRINTF) fi
            od
        fi;
        release(PRINTF);
        k++
    :: else -> break
    od
}

init {
    byte n = 0;
    atomic {
        do
        :: n < W -> run writer(n); n++
        :: else -> break
        od;
        run printf_holder()
    }
}
