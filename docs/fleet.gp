# Latency against fleet size from mission-fleet --data (make fleet).
# gnuplot -e "data='build/fleet.dat'; out='build/fleet.svg'" docs/fleet.gp
# Columns: configuration N floor_closed_p50 floor_closed_p99 floor_idle_p50
# floor_idle_p99 accepted_p50 accepted_p99 update_p50 update_p99 drive_p50 drive_p99
set terminal svg size 900,640 dynamic font "sans,12" background rgb "white"
set output out
set title "Order and update to the state showing them accepted, p99, against the libmosquitto floor"
set logscale x
set logscale y
set xrange [0.7:15000]
set xtics ("1" 1, "10" 10, "100" 100, "1k" 1000, "2k" 2000, "4k" 4000, "10k" 10000)
set xlabel "vehicles on the broker (N)"
set ylabel "milliseconds, p99"
set grid xtics ytics mytics
set key below maxrows 5 box opaque
cfg(name, c) = strcol(1) eq name ? column(c) : NaN
plot data using 2:(cfg("single", 8)) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "accepted, one broker", \
     data using 2:(cfg("single", 10)) with linespoints lw 1 pt 6 dt 2 lc rgb "#1f77b4" title "update, one broker", \
     data using 2:(cfg("bridged", 8)) with linespoints lw 2 pt 5 lc rgb "#d62728" title "accepted, bridged", \
     data using 2:(cfg("bridged", 10)) with linespoints lw 1 pt 4 dt 2 lc rgb "#d62728" title "update, bridged", \
     data using 2:(cfg("sharded", 8)) with linespoints lw 2 pt 11 lc rgb "#ff7f0e" title "accepted, sharded", \
     data using 2:(cfg("cluster", 8)) with linespoints lw 2 pt 13 lc rgb "#9467bd" title "accepted, cluster", \
     data using 2:(cfg("cluster", 10)) with linespoints lw 1 pt 12 dt 2 lc rgb "#9467bd" title "update, cluster", \
     data using 2:(cfg("single", 6)) with linespoints lw 2 pt 9 lc rgb "#2ca02c" title "floor, idle link, one broker", \
     data using 2:(cfg("single", 4)) with linespoints lw 1 pt 8 dt 3 lc rgb "#2ca02c" title "floor, closed loop, one broker", \
     data using 2:(cfg("single", 6) * 1.5) with lines lw 1 dt 4 lc rgb "#7f7f7f" title "target: 1.5 x idle floor"
