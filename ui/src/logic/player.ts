// Hands each new clip to the one player, but never while the player's current clip is still
// loading its metadata: changing the source at that moment hangs WebKitGTK's media pipeline, and
// the window with it, for good. A clip that arrives meanwhile waits; a later one replaces it, and
// the replaced one, which the player never saw, is released at once.
export class ClipHandoff {
  private loading = false;
  private waiting: string | null = null;

  constructor(
    private readonly show: (url: string) => void,
    private readonly release: (url: string) => void,
  ) {}

  offer(url: string) {
    if (this.loading) {
      if (this.waiting) this.release(this.waiting);
      this.waiting = url;
      return;
    }
    this.loading = true;
    this.show(url);
  }

  // The player's clip has loaded its metadata or failed to load.
  settled() {
    this.loading = false;
    const next = this.waiting;
    this.waiting = null;
    if (next) this.offer(next);
  }

  // The page goes away: the clip that never reached the player is released too.
  dispose() {
    if (this.waiting) this.release(this.waiting);
    this.waiting = null;
  }
}
