// Spanish texts for part of the keys; every other key shows in English.
import type { Tree } from "./i18n";

export const es: Tree = {
  sidebar: {
    newChat: "Nuevo chat",
    knowledge: "Conocimiento",
    settings: "Ajustes",
    settingsUpdate: "Ajustes · Actualización disponible",
    hide: "Ocultar barra lateral",
    show: "Mostrar barra lateral",
    updateRelaunch: "Reiniciar para actualizar",
    updateRestarting: "Reiniciando…",
  },
  knowledgeRestore: {
    label: "Recupera las notas de Tolk",
    text: "Ya has usado Tolk en este ordenador. Inicia sesión para recuperar las notas de Tolk.",
    signIn: "Iniciar sesión",
    prompt: "Inicia sesión para recuperar las notas de Tolk",
    help: "Escribe el correo que usas con Tolk y te enviaremos un enlace para iniciar sesión.",
    dismiss: "Descartar",
  },
  settings: {
    eyebrow: "Tu Tolk",
    title: "Ajustes",
    appearance: {
      title: "Apariencia",
      followsOs: "Sigue a tu sistema",
      alwaysLight: "Siempre claro",
      alwaysDark: "Siempre oscuro",
      system: "Sistema",
      light: "Claro",
      dark: "Oscuro",
    },
    channel: {
      title: "Canal de versiones",
      stable: "Estable",
      preview: "Vista previa",
    },
    about: {
      title: "Acerca de",
      upToDate: "Actualizado",
      check: "Buscar actualizaciones",
    },
  },
  launch: {
    ready: "Preparando todo",
    reopens: "Tolk se volverá a abrir en un momento.",
  },
  welcome: {
    heading: "Solo dime qué pasa.",
    line: "Tolk se encarga del resto.",
  },
};
