// The application tree, from the outside in: the root error boundary, the host provider and
// the application root.
import { AppRoot } from "./components/AppRoot";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { HostProvider } from "./components/HostProvider";

export function App() {
  return (
    <ErrorBoundary scope="root" kind="root">
      <HostProvider>
        <AppRoot />
      </HostProvider>
    </ErrorBoundary>
  );
}
