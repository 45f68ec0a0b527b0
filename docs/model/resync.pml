/*
 * The link's step with the instrument across late answers, for the SPIN
 * model checker: which answer a command takes for its own.
 *
 * A status packet carries no echo, so no wait of any length tells a late
 * status from the answer to the next request. What does tell is a data
 * reply (it echoes its command) and, for the bootloader, the application
 * check's answer or an answer frame (they name their command). The protocol:
 * after an exchange whose answer did not come, the next exchange first sends
 * a mark (a harmless query whose key is not owed) and drops everything that
 * arrives before the mark's answer; when that does not happen within its
 * time-out it sends nothing and ends with -22 (with every mark owed already
 * it sends none and waits a bounded time, whatever the host's time-out). What each device owes is
 * kept with that device: a connect to another one starts with what that one
 * owes (nothing, unless the link talked to it before); connect's version
 * query waits a bounded time.
 *
 * What runs:
 *   Device(d)  two devices, A and B; each answers the requests of its OUT
 *              pipe in order, each answer after any delay (the scheduler
 *              interleaves freely, so an answer may come before, during or
 *              long after any later wait) or never
 *   Reader     moves the answers of the connected device into the
 *              general-response queue
 *   Host       one host thread's calls: commands of every kind, each with a
 *              finite time-out (0 included: untimed, they are one case, a
 *              wait that may end whenever nothing is queued) or waiting for
 *              ever, and connects to either device in between
 *
 * The device's choices are free but for one rule: a request whose sender
 * waits for ever is answered (a host that waits for ever on an instrument
 * that never answers waits for ever, by its own choice). A bootloader does
 * not answer the application's packets (SILENT) or refuses each with a
 * status packet.
 *
 * Variants (spin -D...): without any, the protocol as it is now.
 *   OLD_FIXED_WAIT  the earlier protocol: after a time-out the next exchange
 *                   waits for each owed answer with the host's time-out,
 *                   gives up when it does not come, and takes the next
 *                   packet for its own; the debt survives a connect, and
 *                   connect's version query waits with the host's time-out
 *   BOOTLOADER      device A runs its bootloader from the start; the host
 *                   connects to it and runs bootloader commands
 *   SILENT          with BOOTLOADER: it ignores the application's packets
 *   FORGET_ON_SWITCH  a connect to another device starts with nothing owed,
 *                   and forgets what the device it connects to owed before
 *
 * Properties:
 *   - an answer is only taken by the command it answers (assert at the
 *     taking: packets carry the tag of their request)
 *   - no invalid end state: every call ends (with a finite time-out by
 *     itself; when waiting for ever, because something answers it), and so
 *     do connect and disconnect
 */

#define NOECHO 0            /* a status packet */
/* Request kinds; a data reply echoes its kind. */
#define STATUS 1            /* a command answered with a status packet */
#define VERSION 2           /* the version query (also the first mark) */
#define SERIAL 3            /* the serial query (the second mark) */
#define FRAME 4             /* a bootloader frame (its answer names it) */
#define CHECK 5             /* the application check (the bootloader's mark) */

#define FINITE 0
#define FOREVER 1

/* Calls of the host in one run (commands and connects). */
#ifndef CALLS
#define CALLS 4
#endif

#define MAXOWED 5
#define NDEV 2
#define A 0
#define B 1

typedef Packet { byte tag; byte echo };
typedef Request { byte tag; byte kind; bit forever };

chan out[NDEV] = [4] of { Request };
chan in[NDEV] = [6] of { Packet };
chan gq = [6] of { Packet };

byte current = A;           /* the device the link is connected to */
bool connected = true;
byte lastTag = 0;

/* What is owed: the keys (echoes) of the answers still to come, oldest
   first. A status command's key matches no packet. Each device has a record
   of its own (its buffer keeps what it owes while the link talks to the
   other); the earlier protocol had one for the link. */
#ifdef OLD_FIXED_WAIT
#define DEV 0
#else
#define DEV current
#endif
byte owedKeys[NDEV * MAXOWED];
byte owedCounts[NDEV];
#define owed(i) owedKeys[DEV * MAXOWED + (i)]
#define owedCount owedCounts[DEV]

/* ---- The devices ---------------------------------------------------------- */

proctype Device(byte d) {
    Request r;
    byte echo;
end:
    do
    :: out[d] ? r ->
        /* The answer this device gives, if any. */
        if
#ifdef BOOTLOADER
        :: d == A && (r.kind == FRAME || r.kind == CHECK) -> echo = r.kind
#ifdef SILENT
        :: d == A && r.kind != FRAME && r.kind != CHECK -> goto silence
#else
        :: d == A && r.kind != FRAME && r.kind != CHECK -> echo = NOECHO
#endif
        :: d != A && r.kind == STATUS -> echo = NOECHO
        :: d != A && r.kind != STATUS -> echo = r.kind
#else
        :: r.kind == STATUS -> echo = NOECHO
        :: r.kind != STATUS -> echo = r.kind
#endif
        fi;
        if
        :: nfull(in[d]) -> in[d] ! r.tag, echo
        :: full(in[d]) -> skip          /* a full buffer drops it */
        :: !r.forever -> skip           /* never answered */
        fi;
silence:
        skip
    od
}

/* ---- The reader ------------------------------------------------------------ */

proctype Reader() {
    Packet p;
end:
    do
    :: atomic { connected && nempty(in[current]) && nfull(gq) -> in[current] ? p; gq ! p }
    od
}

/* ---- The exchange ----------------------------------------------------------- */

/* Waits for the next queued packet into p; status: 0 a packet, 1 timed out.
   A finite wait may end whenever nothing is queued. */
inline waitPacket(forever, p, status) {
    if
    :: gq ? p -> status = 0
    :: empty(gq) && !(forever) -> status = 1
    fi
}

/* The record of what is owed. */
inline owe(key) {
    if
    :: owedCount < MAXOWED -> owed(owedCount) = key; owedCount++
    :: else -> assert(false)        /* more than the protocol can leave */
    fi
}

inline owes(key, found) {
    found = false;
    i = 0;
    do
    :: i < owedCount -> if :: owed(i) == key -> found = true :: else -> skip fi; i++
    :: else -> break
    od
}

/* A packet that arrived while answers are owed: one with a key settles
   everything up to and including the first entry with that key. */
inline take(p) {
    if
    :: p.echo != NOECHO ->
        i = 0;
        do
        :: i < owedCount && owed(i) != p.echo -> i++
        :: else -> break
        od;
        if
        :: i < owedCount ->
            /* drop entries 0..i */
            j = 0;
            do
            :: i + 1 + j < owedCount -> owed(j) = owed(i + 1 + j); j++
            :: else -> break
            od;
            owedCount = owedCount - (i + 1)
        :: else -> skip
        fi
    :: else -> skip
    fi
}

inline sendRequest(k, forever, t) {
    atomic { lastTag++; t = lastTag; out[current] ! t, k, forever }
}

/* One command of kind k: status 0 answered, 1 timed out, 2 not sent. */
inline command(k, forever, status) {
    status = 0;
#ifdef OLD_FIXED_WAIT
    /* Each owed answer is waited for with the host's time-out and dropped;
       one that does not come is given up. */
    n = owedCount;
    owedCount = 0;
    do
    :: n == 0 -> break
    :: n > 0 ->
        waitPacket(forever, p, status);
        if
        :: status == 0 -> n--
        :: else -> break
        fi
    od;
    status = 0;
#else
    if
    :: owedCount > 0 ->
        /* What has come already first. */
        do
        :: atomic { nempty(gq) -> gq ? p }; take(p)
        :: empty(gq) -> break
        od;
        /* A mark goes out as soon as one of the family is free (an answer
           that came may free one); with none free, the wait is bounded
           even for a host that waits for ever. */
        marked = false;
        status = 0;
        do
        :: owedCount == 0 -> break
        :: owedCount > 0 ->
            if
            :: !marked ->
                if
                :: k == FRAME || k == CHECK ->
                    owes(CHECK, found);
                    if :: !found -> mark = CHECK :: else -> owes(FRAME, found); mark = (found -> 0 : FRAME) fi
                :: else ->
                    owes(VERSION, found);
                    if :: !found -> mark = VERSION :: else -> owes(SERIAL, found); mark = (found -> 0 : SERIAL) fi
                fi;
                if
                :: mark != 0 -> sendRequest(mark, forever, t); owe(mark); marked = true
                :: else -> skip
                fi
            :: else -> skip
            fi;
            patient = forever && marked;
            waitPacket(patient, p, status);
            if
            :: status == 0 -> take(p)
            :: else -> break
            fi
        od;
        if
        :: status != 0 -> status = 2   /* -22, nothing sent */
        :: else -> skip
        fi
    :: else -> skip
    fi;
#endif
    if
    :: status == 0 ->
        /* Stale packets go; the request goes out; its answer is awaited. */
        do
        :: atomic { nempty(gq) -> gq ? p }
        :: empty(gq) -> break
        od;
        sendRequest(k, forever, mine);
        waitPacket(forever, p, status);
        if
        :: status == 0 -> assert(p.tag == mine)
        :: else -> owe(k)
        fi
    :: else -> skip
    fi
}

/* Connects to device d: the queue is emptied, the version query made. */
inline connect(d) {
    atomic { connected = false };
#ifdef FORGET_ON_SWITCH
    if
    :: d != current -> owedCounts[d] = 0
    :: else -> skip
    fi;
#endif
    atomic {
        current = d;
        do
        :: nempty(gq) -> gq ? p
        :: empty(gq) -> break
        od;
        connected = true
    };
    /* The version query; its outcome does not fail the connect. */
#ifdef OLD_FIXED_WAIT
    command(VERSION, forever, status)
#else
    command(VERSION, FINITE, status)
#endif
}

/* ---- The host ----------------------------------------------------------------- */

inline chooseTimeOut() {
    if
    :: forever = FINITE
    :: forever = FOREVER
    fi
}

inline chooseKind() {
#ifdef BOOTLOADER
    if
    :: current == A -> if :: k = FRAME :: k = CHECK fi
    :: else -> if :: k = STATUS :: k = VERSION :: k = SERIAL fi
    fi
#else
    if
    :: k = STATUS
    :: k = VERSION
    :: k = SERIAL
    fi
#endif
}

proctype Host() {
    Packet p;
    byte k, status, n, t, mine, mark, i, j, calls;
    bit forever;
    bool found, marked, patient;
#ifdef BOOTLOADER
    /* The host connects to the instrument in its bootloader, waiting for
       ever or not. */
    chooseTimeOut();
    connect(A);
#endif
    calls = 0;
    do
    :: calls < CALLS ->
        chooseTimeOut();
        chooseKind();
        command(k, forever, status);
        calls++
    :: calls < CALLS ->
        chooseTimeOut();
        if
        :: connect(A)
        :: connect(B)
        fi;
        calls++
    :: calls == CALLS -> break
    od
}

init {
    atomic {
        run Device(A);
        run Device(B);
        run Reader();
        run Host()
    }
}
