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
   whose stream is busy publishes its line, looks once more (its spin), then waits in the lock;
   woken with its line written it may leave (having slept long enough), passing the wake on, or
   take the stream. Whoever holds the stream writes the queue, ROUNDS rounds at most.

   Run:  spin -a stream.pml && gcc -O2 -DSAFETY -o pan pan.c && ./pan -m300000
   -DW=3 (the default is 2) explores three writers: about 55 million states, 5 GB, 2 minutes.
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
bit asleep[W + 1];      /* blocked in futex_wait on the word; the last is printf's */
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

inline release(me) {
    atomic { assert(owner == me); owner = 255; old = word; word = 0 }
    if :: old > 1 -> wake_one() :: else -> skip fi
}

inline write_line(j) {
    atomic { assert(!returned[j]); assert(!written[j]); writes[j]++; written[j] = 1 }
}

/* the turn: the queue taken and written, a few rounds at most */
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
        :: j < W -> if :: taken[j] -> write_line(j); taken[j] = 0 :: else -> skip fi; j++
        :: else -> break
        od;
        r++
    :: else -> break
    od
}

proctype writer(byte me) {
    byte old, r, i, j;
    bit any;
    bit taken[W];
    /* put(): the stream free, the line straight in */
    if
    :: atomic { word == 0 -> word = 1; owner = me } ->
        write_line(me); serve(); release(me); goto done
    :: else -> skip
    fi;
    /* wait_for(): published, then a look at the line and one try of the stream */
    queued[me] = 1;
    if
    :: written[me] -> goto done
    :: atomic { word == 0 -> word = 1; owner = me } -> serve(); release(me)
    :: skip
    fi;
    /* wait_until_written(): its spin over, take_unless(written) until the line is written */
    do
    :: written[me] -> break
    :: atomic { !written[me] && word == 0 -> word = 1; owner = me } -> serve(); release(me)
    :: !written[me] ->
        do
        :: atomic { word == 0 -> word = 2; owner = me } -> serve(); release(me); break
        :: atomic { word == 1 -> word = 2 }; futex_wait(me);
            if :: written[me] -> wake_one(); goto done :: skip fi
        :: atomic { word == 2 -> skip }; futex_wait(me);
            if :: written[me] -> wake_one(); goto done :: skip fi
        od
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
