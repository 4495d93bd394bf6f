// The application root. The screens mount here; until they exist the root shows the
// product name on the themed background.
export function App() {
  return <main class="start-root">Tolk</main>;
}
