// Catches a render error below it, reports it (without paths) and shows a card in its
// place; the rest of the interface keeps working. The texts are fixed English: they must
// show even when the translation engine is what failed.
import { Component, type ComponentChildren } from "preact";
import { capture } from "../lib/analytics";
import { consumerTrack } from "../lib/commands";
import { renderErrorDetail } from "../lib/renderErrorDetail";

export type BoundaryKind = "root" | "overlay" | "inline";

interface Props {
  scope: string;
  kind: BoundaryKind;
  onDismiss?: () => void;
  children: ComponentChildren;
}

interface State {
  error: unknown;
  crashes: number;
}

const MAX_RETRIES = 2;

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, crashes: 0 };

  componentDidCatch(error: unknown, info?: { componentStack?: string }) {
    const { scope } = this.props;
    const detail = renderErrorDetail(scope, error, info?.componentStack);
    void consumerTrack("render_error", undefined, detail);
    capture("render_error", { scope, detail });
    console.error("[tolk] render crash in " + scope);
    this.setState((s) => ({ error: error ?? new Error("render failed"), crashes: s.crashes + 1 }));
  }

  private clear = () => this.setState({ error: null });

  render() {
    const { scope, kind, onDismiss, children } = this.props;
    const { error, crashes } = this.state;
    if (!error) return children;
    const root = kind === "root";
    const card = (
      <div class={`crash-card crash-${kind}`} role="alert">
        <h2>{root ? "Tolk hit a display error." : "This part of Tolk didn't load."}</h2>
        <p>
          {root
            ? "Nothing on your Mac was changed, and nothing Tolk already did was undone. Reloading gets you back to your conversations."
            : "The rest of Tolk is still working — you can close this and carry on. Nothing on your Mac was changed."}
        </p>
        <div class="crash-actions">
          {onDismiss && (
            <button
              type="button"
              class="btn"
              onClick={() => {
                this.clear();
                onDismiss();
              }}
            >
              Close
            </button>
          )}
          {crashes < MAX_RETRIES && (
            <button type="button" class="btn" onClick={this.clear}>
              Try again
            </button>
          )}
          {root && (
            <button type="button" class="btn btn-primary" onClick={() => window.location.reload()}>
              Reload Tolk
            </button>
          )}
        </div>
        <p class="crash-scope">If you report this, mention: {scope}</p>
      </div>
    );
    if (root) return <div class="crash-root">{card}</div>;
    if (kind === "overlay")
      return (
        <div class="modal-backdrop">
          <div role="dialog" aria-modal="true" aria-label="Display error">
            {card}
          </div>
        </div>
      );
    return card;
  }
}
