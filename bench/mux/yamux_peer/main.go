// The outside peer of the multiplexer benchmark: the reference multiplexer
// library over a WebSocket (the agent protocol's transport), in either role,
// so that bench/mux/yamux.py can run our server against its client, our
// client against its server, and its own client against its own server (the
// reference pair) in one run. The workload is mux_bench's: each stream
// writes its bytes from a 64 MiB pseudo-random pool while it reads the echo
// back and compares it, then closes (see stream).
//
//	yamux_peer serve                           prints "READY <url>", echoes until stdin ends
//	yamux_peer client URL[,URL...] SESSIONS STREAMS BYTES_EACH [REPS]
//	                                           a line per transfer (see client)
//
// The server uses the agent endpoint's multiplexer settings (backlog 512,
// 1 MiB windows, keep-alive 20 s, write time-out 15 s); the client the
// library's defaults, as an agent that sets nothing (YAMUX_PEER_CLIENT=endpoint:
// the endpoint's too).
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"io/ioutil"
	"math/rand"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	"unsafe"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

const (
	ioSize   = 32 * 1024
	poolSize = 64 << 20
	path     = "/_quorvane/tunnel"
)

// The library's defaults (backlog 256, 256 KiB windows), as an agent that
// sets nothing runs its client; YAMUX_PEER_CLIENT=endpoint gives the client
// the server's settings too.
func clientConfig() *yamux.Config {
	if os.Getenv("YAMUX_PEER_CLIENT") == "endpoint" {
		return config()
	}
	c := yamux.DefaultConfig()
	c.LogOutput = ioutil.Discard
	return c
}

// The agent endpoint's settings.
func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = 512
	c.EnableKeepAlive = true
	c.KeepAliveInterval = 20 * time.Second
	c.ConnectionWriteTimeout = 15 * time.Second
	c.MaxStreamWindowSize = 1 << 20
	c.LogOutput = ioutil.Discard
	return c
}

// wsConn is the byte stream over binary messages: every Write is one
// message, reads run across message boundaries.
type wsConn struct {
	c   *websocket.Conn
	raw syscall.RawConn // the TCP connection's, for its segment counts
	r   io.Reader
	// Messages and reads in, messages out (for YAMUX_PEER_TRACE).
	msgsIn, readsIn, msgsOut int64
}

func (w *wsConn) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			mt, r, err := w.c.NextReader()
			if err != nil {
				return 0, err
			}
			if mt != websocket.BinaryMessage {
				continue
			}
			w.msgsIn++
			w.r = r
		}
		n, err := w.r.Read(p)
		w.readsIn++
		if err == io.EOF {
			w.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

// The multiplexer's send loop is the connection's only writer.
func (w *wsConn) Write(p []byte) (int, error) {
	atomic.AddInt64(&w.msgsOut, 1)
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsConn) Close() error { return w.c.Close() }

// What the kernel counts of the connection (struct tcp_info): data segments
// sent, all segments received, and the microseconds it had data to send
// and of those the ones it waited for the receiver's window
// (tcpi_data_segs_out, tcpi_segs_in, tcpi_busy_time, tcpi_rwnd_limited);
// -1 where they cannot be read.
type tcpCounts struct{ dataOut, in, busy, rwnd int64 }

func (w *wsConn) segments() (c tcpCounts) {
	c = tcpCounts{-1, -1, -1, -1}
	if w.raw == nil {
		return
	}
	w.raw.Control(func(fd uintptr) {
		var b [232]byte
		l := uint32(len(b))
		_, _, e := syscall.Syscall6(syscall.SYS_GETSOCKOPT, fd, syscall.IPPROTO_TCP,
			syscall.TCP_INFO, uintptr(unsafe.Pointer(&b[0])), uintptr(unsafe.Pointer(&l)), 0)
		if e != 0 || l < 184 {
			return
		}
		c.in = int64(binary.LittleEndian.Uint32(b[140:]))      // tcpi_segs_in
		c.dataOut = int64(binary.LittleEndian.Uint32(b[156:])) // tcpi_data_segs_out
		c.busy = int64(binary.LittleEndian.Uint64(b[168:]))    // tcpi_busy_time
		c.rwnd = int64(binary.LittleEndian.Uint64(b[176:]))    // tcpi_rwnd_limited
	})
	return
}

func sumCounts(ss []*yamux.Session) (t tcpCounts) {
	for _, s := range ss {
		c := conns[s].segments()
		t.dataOut += c.dataOut
		t.in += c.in
		t.busy += c.busy
		t.rwnd += c.rwnd
	}
	return
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

func echo(st *yamux.Stream) {
	buf := make([]byte, ioSize)
	for {
		n, err := st.Read(buf)
		if n > 0 {
			if _, werr := st.Write(buf[:n]); werr != nil {
				st.Close()
				return
			}
		}
		if err != nil {
			st.Close() // half-close after the peer's end: the echo's FIN
			return
		}
	}
}

func serve() int {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux_peer: listen:", err)
		return 1
	}
	up := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	mux := http.NewServeMux()
	mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
		c, err := up.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		c.SetReadLimit(0)
		sess, err := yamux.Server(&wsConn{c: c}, config())
		if err != nil {
			c.Close()
			return
		}
		for {
			st, err := sess.AcceptStream()
			if err != nil {
				return
			}
			go echo(st)
		}
	})
	go http.Serve(ln, mux)
	fmt.Printf("READY ws://%s%s\n", ln.Addr().String(), path)
	os.Stdout.Sync()
	io.Copy(ioutil.Discard, os.Stdin)
	return 0
}

type totals struct {
	bytes  int64
	failed int32
	wg     sync.WaitGroup
	start  time.Time
	// With YAMUX_PEER_TRACE=1: per stream, when its open returned, when its
	// first echoed byte came and when its last did (since the start).
	trace  bool
	opened []time.Duration
	first  []time.Duration
	last   []time.Duration
}

func stream(st *yamux.Stream, pool []byte, off, total, idx int, t *totals) {
	defer t.wg.Done()
	go func() {
		for sent := 0; sent < total; {
			p := (off + sent) % poolSize
			n := total - sent
			if n > ioSize {
				n = ioSize
			}
			if n > poolSize-p {
				n = poolSize - p
			}
			if _, err := st.Write(pool[p : p+n]); err != nil {
				return
			}
			sent += n
		}
	}()
	buf := make([]byte, ioSize)
	got, same := 0, true
	for {
		n, err := st.Read(buf)
		if t.trace && got == 0 && n > 0 {
			t.first[idx] = time.Since(t.start)
		}
		for k := 0; k < n && same; {
			p := (off + got + k) % poolSize
			m := n - k
			if m > poolSize-p {
				m = poolSize - p
			}
			same = bytes.Equal(buf[k:k+m], pool[p:p+m])
			k += m
		}
		got += n
		if got >= total || err != nil {
			if got != total || !same {
				atomic.AddInt32(&t.failed, 1)
				fmt.Fprintf(os.Stderr, "yamux_peer: stream ended with %v after %d of %d bytes (same %v)\n",
					err, got, total, same)
			}
			break
		}
	}
	// The close comes after the echo: this library's Read reports the end
	// of the stream as soon as the local side has closed and nothing is
	// buffered, before the peer's FIN, so a half-close while the echo is
	// under way would cut it short.
	st.Close()
	if t.trace {
		t.last[idx] = time.Since(t.start)
	}
	atomic.AddInt64(&t.bytes, int64(got))
}

func printTrace(t *totals) {
	q := func(name string, v []time.Duration) {
		s := append([]time.Duration(nil), v...)
		sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
		p := func(f float64) float64 { return float64(s[int(f*float64(len(s)-1))].Microseconds()) / 1000 }
		fmt.Fprintf(os.Stderr, "TRACE %-6s ms: p0 %.2f p10 %.2f p50 %.2f p90 %.2f p100 %.2f\n",
			name, p(0), p(0.1), p(0.5), p(0.9), p(1))
	}
	q("opened", t.opened)
	q("first", t.first)
	q("last", t.last)
	wait := make([]time.Duration, len(t.first))
	for i := range wait {
		wait[i] = t.first[i] - t.opened[i]
	}
	q("open->first", wait)
}

var conns = map[*yamux.Session]*wsConn{}

func dial(url string, sessions int) ([]*yamux.Session, error) {
	var ss []*yamux.Session
	for i := 0; i < sessions; i++ {
		c, _, err := websocket.DefaultDialer.Dial(url, nil)
		if err != nil {
			return nil, err
		}
		c.SetReadLimit(0)
		wc := &wsConn{c: c}
		if tc, ok := c.UnderlyingConn().(*net.TCPConn); ok {
			wc.raw, _ = tc.SyscallConn()
		}
		s, err := yamux.Client(wc, clientConfig())
		if err != nil {
			return nil, err
		}
		conns[s] = wc
		ss = append(ss, s)
	}
	return ss, nil
}

// One transfer: every stream of every session at once, opened in turn by
// one task per session.
func transfer(ss []*yamux.Session, pool []byte, streams, each int, trace bool) *totals {
	t := &totals{trace: trace}
	n := len(ss) * streams
	t.wg.Add(n)
	if trace {
		t.opened = make([]time.Duration, n)
		t.first = make([]time.Duration, n)
		t.last = make([]time.Duration, n)
	}
	t.start = time.Now()
	for i, s := range ss {
		go func(i int, s *yamux.Session) {
			for j := 0; j < streams; j++ {
				st, err := s.OpenStream()
				if err != nil {
					fmt.Fprintln(os.Stderr, "yamux_peer: open:", err)
					atomic.AddInt32(&t.failed, 1)
					t.wg.Done()
					continue
				}
				off := (i*streams + j) * 7919 * 4096
				if trace {
					t.opened[i*streams+j] = time.Since(t.start)
				}
				go stream(st, pool, off, each, i*streams+j, t)
			}
		}(i, s)
	}
	t.wg.Wait()
	return t
}

// The transfers go to the servers in turn (the first server first in odd
// repetitions, last in even ones), sessions dialed to each before any
// clock: one line per transfer, "RESULT bytes secs cpu 0 failed 0 -1 0
// server data_segments_sent segments_received busy_us rwnd_limited_us" (the
// transfer's connections as the kernel counts them, see segments).
func client(urls []string, sessions, streams, each, reps int) int {
	pool := make([]byte, poolSize)
	rand.New(rand.NewSource(42)).Read(pool)
	trace := os.Getenv("YAMUX_PEER_TRACE") == "1"
	var all [][]*yamux.Session
	for _, u := range urls {
		ss, err := dial(u, sessions)
		if err != nil {
			fmt.Fprintln(os.Stderr, "yamux_peer: dial:", err)
			return 1
		}
		all = append(all, ss)
	}
	w := bufio.NewWriter(os.Stdout)
	for r := 0; r < reps; r++ {
		for k := range urls {
			if r%2 == 1 {
				k = len(urls) - 1 - k
			}
			cpu0 := cpuSeconds()
			c0 := sumCounts(all[k])
			var in0, r0, out0 int64
			for _, s := range all[k] {
				in0 += atomic.LoadInt64(&conns[s].msgsIn)
				r0 += atomic.LoadInt64(&conns[s].readsIn)
				out0 += atomic.LoadInt64(&conns[s].msgsOut)
			}
			t := transfer(all[k], pool, streams, each, trace)
			secs := time.Since(t.start).Seconds()
			cpu := cpuSeconds() - cpu0
			c1 := sumCounts(all[k])
			if trace {
				var in1, r1, out1 int64
				for _, s := range all[k] {
					in1 += atomic.LoadInt64(&conns[s].msgsIn)
					r1 += atomic.LoadInt64(&conns[s].readsIn)
					out1 += atomic.LoadInt64(&conns[s].msgsOut)
				}
				fmt.Fprintf(os.Stderr, "TRACE server %d: messages in %d, reads %d, messages out %d\n",
					k, in1-in0, r1-r0, out1-out0)
				printTrace(t)
			}
			fmt.Fprintf(w, "RESULT %d %.6f %.6f 0 %d 0 -1 0 %d %d %d %d %d\n", t.bytes, secs, cpu,
				t.failed, k, c1.dataOut-c0.dataOut, c1.in-c0.in, c1.busy-c0.busy, c1.rwnd-c0.rwnd)
		}
	}
	w.Flush()
	for _, ss := range all {
		for _, s := range ss {
			s.Close()
		}
	}
	return 0
}

func main() {
	if len(os.Args) >= 2 && os.Args[1] == "serve" {
		os.Exit(serve())
	}
	if len(os.Args) >= 6 && os.Args[1] == "client" {
		sessions, _ := strconv.Atoi(os.Args[3])
		streams, _ := strconv.Atoi(os.Args[4])
		each, _ := strconv.Atoi(os.Args[5])
		reps := 1
		if len(os.Args) >= 7 {
			reps, _ = strconv.Atoi(os.Args[6])
		}
		os.Exit(client(strings.Split(os.Args[2], ","), sessions, streams, each, reps))
	}
	fmt.Fprintln(os.Stderr, "usage: yamux_peer serve | client URL[,URL...] SESSIONS STREAMS BYTES_EACH [REPS]")
	os.Exit(2)
}
