/*
 * The concurrency protocol of one link, for the SPIN model checker.
 *
 * What runs (each a process):
 *   Device       answers each request of OUT 0x01 in order, on IN 0x81, in
 *                time, late (after the requester's wait timed out) or never,
 *                and sends a few measurements on IN 0x82
 *   GenReader    IN 0x81 into the general-response queue
 *   EventReader  IN 0x82 into the measurement queue
 *   Host         two host threads, each a short program of calls (WORK_*)
 *   Manager      one reconnect: disconnect, then connect, under the
 *                management lock (left out with NO_RECONNECT)
 *
 * Variants (spin -D...). Without any, the model is the protocol as it must
 * be; each switch puts back one way of getting it wrong:
 *   OLD_CONNECT    connect releases the command semaphore, both read
 *                  semaphores and the queue locks whether or not anyone
 *                  holds them; disconnect neither drains the command nor
 *                  frees what a reader ended by force held
 *   OLD_NO_RESYNC  an exchange that timed out leaves no answer owed; the
 *                  next exchange only clears the queue and writes
 *   NO_RECORD_RELEASE  a reader ended by force has nothing released for it
 *   OWED_RESET_AT_CONNECT  connect forgets the answers still owed, and an
 *                  exchange woken by disconnect owes none
 *   STALE_ENDS_RESYNC  a wake-up that finds the queue empty ends the wait
 *                  for an owed answer as a time-out would
 *   CLOSED_RESYNC_WRITES  an exchange whose wait for an owed answer was
 *                  ended by disconnect still writes its request (the link
 *                  may be up again by then)
 *   NO_FORCED_END  disconnect always waits for a reader to end (the POSIX
 *                  build, which cannot end a thread by force)
 *   NO_RECONNECT   no manager: the link stays connected
 *
 * Workloads of the two host threads:
 *   WORK_DRAIN     both dequeue two measurements
 *   WORK_COMMANDS  both run one command
 *   WORK_SERIAL    one runs two commands, the other dequeues
 *   (default)      one runs two commands, the other dequeues and then runs
 *                  a command
 *
 * Properties:
 *   - no invalid end state (no thread left waiting on a lock that nobody
 *     will release, a command that never ends, a disconnect stuck on a
 *     reader)
 *   - a lock never has two holders (assert in take)
 *   - an answer is only delivered to the command that it answers (assert
 *     at delivery; answers carry the tag of their request)
 *   - no queue grows past its bound (assert at every append)
 *   - at the end no lock is left taken with nobody holding it (audit)
 *   - disconnect always ends (ltl disconnect_ends, checked with -a)
 *
 * Time is not modelled as a clock. A wait that has a time-out may time out
 * only where the real one could: a command's wait for its answer when the
 * device does not answer that request in time, and the wait for an owed
 * answer when no answer is still on its way. Lock waits are modelled as
 * waiting for ever, so that a lock that is never released again shows up
 * as a stuck thread rather than as a quiet time-out. A late answer arrives
 * after its requester stopped waiting and before the next requester's wait
 * for owed answers gives up (within two read time-outs of its request).
 */

/* ---- Bounds of this run -------------------------------------------------- */

#define GQ_BOUND 2          /* general-response queue */
#define MQ_BOUND 1          /* measurement queue (host's maximum length) */
#ifdef WORK_DRAIN
#define MEASUREMENTS 2      /* measurements the device sends */
#else
#define MEASUREMENTS 0
#endif
#define MAXREQ 3            /* requests in one run at most (tags 1..MAXREQ) */

/* ---- Semaphores: count 0 or 1, maximum 1 --------------------------------- */

#define CMD   0             /* command semaphore: one exchange at a time */
#define GREAD 1             /* read semaphore of IN 0x81 */
#define EREAD 2             /* read semaphore of IN 0x82 */
#define GQL   3             /* general-response queue lock */
#define MQL   4             /* measurement queue lock */
#define MGMT  5             /* management lock: connect, disconnect */
#define NSEM  6
#define NONE  255

bit count[NSEM];
byte holders[NSEM];         /* how many threads hold each one (for checking only) */

/* Waits until the semaphore is free and takes it. */
inline take(s) {
    atomic { count[s] == 1 -> count[s] = 0; holders[s]++; assert(holders[s] <= 1) }
}

/* Takes the semaphore if it is free; `ok` tells. */
inline tryTake(s, ok) {
    atomic {
        if
        :: count[s] == 1 -> count[s] = 0; holders[s]++; assert(holders[s] <= 1); ok = true
        :: else -> ok = false
        fi
    }
}

/* Release by the holder; releasing a free semaphore leaves it free. */
inline release(s) {
    atomic { holders[s]--; count[s] = 1 }
}

bit dataSignal;             /* genDataSignal: a packet was queued */

/* ---- The link ------------------------------------------------------------ */

bool connected;
byte owed;                  /* answers owed to an exchange that ended early */
bool disconnecting;         /* disconnect has begun and not ended */

byte gq[GQ_BOUND];          /* general-response queue: tags, oldest first */
byte gqLen;
byte mqLen;                 /* measurement queue: only its length matters */
/* (The code counts what the bounds drop; the count is left out here.) */

/* The pipes. Packets already in a pipe stay there across a reconnect, as
   the device's own buffer keeps them. */
chan outPipe = [2] of { byte };                 /* OUT 0x01: request tags */
chan genPipe = [2] of { byte };                 /* IN 0x81: answer tags */
chan eventPipe = [MEASUREMENTS] of { bit };     /* IN 0x82 */

/* The readers: 0 general, 1 event. A reader records the lock it holds right
   after taking it and clears the record right before releasing it. It is
   only ever ended by force while it is blocked in a wait, so the record is
   exact then: taking and recording are one step here. */
bool alive[2];
bool killRequest[2];
byte holds[2];

/* ---- The device's choices (what the code cannot see) ---------------------- */

#define INTIME 1
#define LATE   2
#define NEVER  3
byte mode[MAXREQ + 1];      /* how the device answers each request */
bool waitOver[MAXREQ + 1];  /* the requester no longer waits for this answer */
byte lastTag;
byte coming;                /* answers that will still reach the queue */

byte finished;              /* host threads and manager that have ended */

/* ---- The device ------------------------------------------------------------ */

proctype Device() {
    byte tag;
    byte sent = 0;
end:
    do
    :: outPipe ? tag ->
        if
        :: mode[tag] == INTIME -> genPipe ! tag
        :: mode[tag] == LATE -> waitOver[tag]; genPipe ! tag
        :: mode[tag] == NEVER -> skip
        fi
    :: atomic { sent < MEASUREMENTS -> eventPipe ! 1; sent++ }
    od
}

/* ---- The readers ----------------------------------------------------------- */

/* A forced end: the thread is gone. Whatever it held stays taken (only a
   release frees a semaphore), but it is no longer its holder. */
inline die(r) {
    atomic {
        if
        :: holds[r] != NONE -> holders[holds[r]]--
        :: else -> skip
        fi;
        alive[r] = false
    }
}

proctype GenReader() {
    byte tag;
    do
    :: !connected -> break
    :: connected ->
        /* The pipe's read semaphore. */
        if
        :: atomic { count[GREAD] == 1 -> count[GREAD] = 0; holders[GREAD]++;
                    assert(holders[GREAD] <= 1); holds[0] = GREAD }
        :: killRequest[0] -> goto killed
        fi;
        /* A blocking read: a packet, or the end of a read that disconnect
           aborted. The read semaphore is released after either. */
end_read:
        if
        :: atomic { genPipe ? tag -> holds[0] = NONE; holders[GREAD]--; count[GREAD] = 1 }
        :: atomic { !connected -> holds[0] = NONE; holders[GREAD]--; count[GREAD] = 1 };
            break
        :: killRequest[0] -> goto killed
        fi;
        /* Queued under the queue lock (nothing in there waits); beyond the
           bound the oldest goes. */
        if
        :: atomic {
            count[GQL] == 1 -> count[GQL] = 0; holders[GQL]++;
            assert(holders[GQL] <= 1);
            if
            :: gqLen == GQ_BOUND -> gq[0] = gq[1]; gqLen--
            :: else -> skip
            fi;
            gq[gqLen] = tag; gqLen++;
            assert(gqLen <= GQ_BOUND);
            coming--;
            dataSignal = 1;
            holders[GQL]--; count[GQL] = 1
        }
        :: killRequest[0] ->
            /* the packet in hand is lost: its requester gets no answer */
            atomic { mode[tag] = NEVER; coming-- };
            goto killed
        fi
    od;
    alive[0] = false;
    goto done;
killed:
    die(0);
done:
    skip
}

proctype EventReader() {
    bit m;
    do
    :: !connected -> break
    :: connected ->
        if
        :: atomic { count[EREAD] == 1 -> count[EREAD] = 0; holders[EREAD]++;
                    assert(holders[EREAD] <= 1); holds[1] = EREAD }
        :: killRequest[1] -> goto killed
        fi;
end_read:
        if
        :: atomic { eventPipe ? m -> holds[1] = NONE; holders[EREAD]--; count[EREAD] = 1 }
        :: atomic { !connected -> holds[1] = NONE; holders[EREAD]--; count[EREAD] = 1 };
            break
        :: killRequest[1] -> goto killed
        fi;
        if
        :: atomic {
            count[MQL] == 1 -> count[MQL] = 0; holders[MQL]++;
            assert(holders[MQL] <= 1);
            if
            :: mqLen == MQ_BOUND -> mqLen--
            :: else -> skip
            fi;
            mqLen++;
            assert(mqLen <= MQ_BOUND);
            holders[MQL]--; count[MQL] = 1
        }
        :: killRequest[1] -> goto killed
        fi
    od;
    alive[1] = false;
    goto done;
killed:
    die(1);
done:
    skip
}

inline startReaders() {
    atomic {
        alive[0] = true; killRequest[0] = false; holds[0] = NONE;
        alive[1] = true; killRequest[1] = false; holds[1] = NONE;
        run GenReader();
        run EventReader()
    }
}

/* ---- The command exchange -------------------------------------------------- */

#define OK       0
#define TIMEDOUT 1          /* -22: the wait ran out */
#define STALE    2          /* -22 too: woken, but the queue was empty */
#define CLOSED   3          /* -23: disconnect woke the wait */
#define NOTCONN  4          /* -24: the write found the link down */

/* Waits for the next packet of the general-response queue into `got`;
   `status` tells. `mayTimeOut` is when the real wait could run out. */
inline waitPacket(mayTimeOut, got, status) {
    if
    :: atomic { dataSignal == 1 -> dataSignal = 0 };
        if
        :: !connected ->
            /* disconnect woke us: the wake-up is passed on */
            dataSignal = 1; status = CLOSED
        :: else ->
            take(GQL);
            atomic {
                if
                :: gqLen == 0 -> status = STALE   /* emptied by a clear */
                :: else ->
                    got = gq[0]; gq[0] = gq[1]; gqLen--;
                    if
                    :: gqLen > 0 -> dataSignal = 1
                    :: else -> skip
                    fi;
                    status = OK
                fi
            };
            release(GQL)
        fi
    :: mayTimeOut -> status = TIMEDOUT
    fi
}

/* One command with a one-packet answer; `mine` is its request's tag. */
inline command(ok, mine, got, status, n) {
    tryTake(CMD, ok);
    if
    :: ok ->
        status = OK;
#ifndef OLD_NO_RESYNC
        /* Answers owed to an exchange that ended early come, if at all,
           before the answer to this request: each is waited for and
           discarded. One that does not come within the read time-out is
           given up; a wake-up that brought nothing is waited past. Woken
           by disconnect, the exchange ends there (-23) and they stay owed:
           the link may be up again by the time the request would go out. */
        atomic { n = owed; owed = 0 };
        do
        :: n == 0 -> break
        :: n > 0 ->
            waitPacket(coming == 0, got, status);
            if
            :: status == OK -> n--
#ifdef STALE_ENDS_RESYNC
            :: status == STALE -> break
#else
            :: status == STALE -> skip
#endif
            :: status == CLOSED -> owed = n; break
            :: status == TIMEDOUT -> break
            fi
        od;
#endif
#ifdef CLOSED_RESYNC_WRITES
        status = OK;
#endif
        if
        :: status == CLOSED -> skip
        :: else ->
        /* Clear the queue, and the signal with it. */
        atomic { count[GQL] == 1 -> count[GQL] = 0; holders[GQL]++; assert(holders[GQL] <= 1);
                 gqLen = 0; dataSignal = 0;
                 holders[GQL]--; count[GQL] = 1 };
        /* Write the request. */
        atomic {
            if
            :: connected ->
                lastTag++; mine = lastTag;
                if
                :: mode[mine] = INTIME
                :: mode[mine] = LATE
                :: mode[mine] = NEVER
                fi;
                if
                :: mode[mine] != NEVER -> coming++
                :: else -> skip
                fi;
                outPipe ! mine;
                status = OK
            :: else -> status = NOTCONN
            fi
        };
        if
        :: status == OK ->
            waitPacket(mode[mine] != INTIME, got, status);
            waitOver[mine] = true;
            if
            :: status == OK -> assert(got == mine)
            :: status == TIMEDOUT || status == STALE -> owed = 1
#ifndef OWED_RESET_AT_CONNECT
            :: status == CLOSED -> owed = 1
#else
            :: status == CLOSED -> skip
#endif
            fi
        :: else -> skip
        fi
        fi;
        release(CMD)
    :: else -> skip         /* -28: another command runs */
    fi
}

/* ---- The queue calls -------------------------------------------------------- */

inline dequeue() {
    take(MQL);
    atomic {
        if
        :: mqLen > 0 -> mqLen--
        :: else -> skip
        fi
    };
    release(MQL)
}

/* ---- Disconnect and connect ------------------------------------------------ */

/* Waits for reader r to end after its read was aborted; or, where it does
   not end in time, ends it by force and frees exactly the lock it had
   recorded as held. */
inline stopReader(r) {
    if
    :: true -> !alive[r]
#ifndef NO_FORCED_END
    :: alive[r] ->
        killRequest[r] = true;
        !alive[r];
#if !defined(OLD_CONNECT) && !defined(NO_RECORD_RELEASE)
        atomic {
            if
            :: holds[r] != NONE -> count[holds[r]] = 1; holds[r] = NONE
            :: else -> skip
            fi
        }
#endif
#endif
    fi
}

inline disconnectLink(was) {
    disconnecting = true;
    atomic { was = connected; connected = false };
    stopReader(0);
    stopReader(1);
    /* a command waiting for its answer wakes and ends */
    dataSignal = 1;
#ifndef OLD_CONNECT
    /* a command still in its exchange ends before the link is torn down */
    if
    :: was -> take(CMD); release(CMD)
    :: else -> skip
    fi;
#endif
    disconnecting = false
}

inline connectLink() {
    connected = true;
#ifdef OLD_CONNECT
    /* whatever a stopped thread left taken becomes free again */
    atomic {
        count[CMD] = 1; count[GREAD] = 1; count[EREAD] = 1;
        count[GQL] = 1; count[MQL] = 1
    };
#endif
    /* nothing from the earlier connection is handed to this one */
    atomic { count[GQL] == 1 -> count[GQL] = 0; holders[GQL]++; assert(holders[GQL] <= 1);
             gqLen = 0; dataSignal = 0;
             holders[GQL]--; count[GQL] = 1 };
    atomic { count[MQL] == 1 -> count[MQL] = 0; holders[MQL]++; assert(holders[MQL] <= 1);
             mqLen = 0;
             holders[MQL]--; count[MQL] = 1 };
#ifdef OWED_RESET_AT_CONNECT
    owed = 0;
#endif
    startReaders()
}

proctype Manager() {
    bool was;
    take(MGMT);
    disconnectLink(was);
    release(MGMT);
    take(MGMT);
    connectLink();
    release(MGMT);
    finished++
}

/* ---- The host threads ------------------------------------------------------ */

proctype Host(byte id) {
    bool ok;
    byte mine, got, status, n;
#if defined(WORK_DRAIN)
    dequeue();
    dequeue();
#elif defined(WORK_COMMANDS)
    command(ok, mine, got, status, n);
#else
    if
    :: id == 0 ->
        command(ok, mine, got, status, n);
        command(ok, mine, got, status, n)
    :: else ->
        dequeue();
#ifndef WORK_SERIAL
        command(ok, mine, got, status, n)
#endif
    fi;
#endif
    finished++
}

/* ---- The run --------------------------------------------------------------- */

#ifdef NO_RECONNECT
#define MANAGERS 0
#else
#define MANAGERS 1
#endif

init {
    byte s;
    atomic {
        s = 0;
        do
        :: s < NSEM -> count[s] = 1; s++
        :: else -> break
        od;
        connected = true;
        startReaders();
        run Device();
        run Host(0);
        run Host(1);
#ifndef NO_RECONNECT
        run Manager()
#endif
    };
    /* Audit once every host thread and the manager have ended: no lock is
       left taken with nobody holding it. */
    finished == 2 + MANAGERS;
    s = 0;
    do
    :: s < NSEM -> assert(count[s] == 1 || holders[s] > 0); s++
    :: else -> break
    od
}

ltl disconnect_ends { [] (disconnecting -> <> !disconnecting) }
