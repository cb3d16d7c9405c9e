# Latency against fleet size from mission-fleet --data (make fleet).
# gnuplot -e "data='docs/fleet.dat'; out='docs/fleet.svg'" docs/fleet.gp
# Columns: configuration N floor_p50 floor_p99 accepted_p50 accepted_p99 target_p99
set terminal svg size 820,520 dynamic font "sans,12" background rgb "white"
set output out
set title "Order sent to first state showing it accepted, against the bare Paho round trip"
set logscale x
set logscale y
set xrange [0.7:1500]
set xtics ("1" 1, "10" 10, "100" 100, "1,000" 1000)
set xlabel "vehicles on the broker (N)"
set ylabel "milliseconds"
set grid xtics ytics mytics
set key top left box opaque
single(c) = strcol(1) eq "single" ? column(c) : NaN
bridged(c) = strcol(1) eq "bridged" ? column(c) : NaN
plot data using 2:(single(6)) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "accepted p99, one broker", \
     data using 2:(single(5)) with linespoints lw 1 pt 6 dt 2 lc rgb "#1f77b4" title "accepted p50, one broker", \
     data using 2:(bridged(6)) with linespoints lw 2 pt 5 lc rgb "#d62728" title "accepted p99, two bridged brokers", \
     data using 2:(bridged(5)) with linespoints lw 1 pt 4 dt 2 lc rgb "#d62728" title "accepted p50, two bridged brokers", \
     data using 2:(single(4)) with linespoints lw 2 pt 9 lc rgb "#2ca02c" title "bare Paho round trip p99, one broker", \
     data using 2:(bridged(4)) with linespoints lw 1 pt 8 lc rgb "#2ca02c" dt 3 title "bare Paho round trip p99, bridged", \
     data using 2:(single(7)) with lines lw 1 dt 4 lc rgb "#7f7f7f" title "target: 2 x round trip p99 + 50 ms"
