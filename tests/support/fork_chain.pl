# A chain of processes, each forking the next into a session of its own and
# exiting after lingering ($ARGV[0] seconds): the members live only moments,
# so a kill that looks for members and then signals them finds many gone and
# their successors running. Bounded in generations and in time.
use POSIX ();
my ($linger) = @ARGV;
my $until = time + 30;
for (my $g = 0; $g < 100000 && time < $until; ++$g) {
  my $pid = fork;
  POSIX::_exit(0) unless defined $pid;
  if ($pid) {
    select(undef, undef, undef, $linger);
    POSIX::_exit(0);
  }
  POSIX::setsid();
}
